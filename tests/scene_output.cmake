# SPDX-License-Identifier: BSD-3-Clause
# The safe output, in-process: what it writes to each kind of target against
# what the write action writes through a plain FILE, for every kept model.
add_executable(scene_output_test scene_output_test.cpp)
target_link_libraries(scene_output_test PRIVATE ivcommon file_support model_files GTest::gtest_main project_warnings)
target_compile_definitions(scene_output_test PRIVATE
  SAMPLES_DIR="${SAMPLES_DIR}"
  FIXTURES_DIR="${FIXTURES_DIR}")
gtest_discover_tests(scene_output_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
