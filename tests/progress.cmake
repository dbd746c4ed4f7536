# SPDX-License-Identifier: BSD-3-Clause
# The progress line of long reads and writes: in-process on a clock the test
# moves, then geoshift and graytint run at a pseudo-terminal against the same
# runs on pipes.
find_package(ZLIB REQUIRED)
add_executable(progress_test ${CMAKE_CURRENT_SOURCE_DIR}/progress_test.cpp)
target_link_libraries(progress_test PRIVATE progress program_support ZLIB::ZLIB GTest::gtest_main
  project_warnings)
target_compile_definitions(progress_test PRIVATE
  SAMPLES_DIR="${SAMPLES_DIR}")
test_runs_programs(progress_test geoshift graytint)
discover_tests_by_need(progress_test "ProgressLine.*:ProgressText.*:ProgressDelay.*" programs)
