# SPDX-License-Identifier: BSD-3-Clause
# Both Inventor tools on a corpus of damaged models, run as child processes;
# the model reader they share (ivcommon) is also judged in-process.
add_executable(robustness_test robustness_test.cpp)
target_link_libraries(robustness_test PRIVATE program_support guard_support ivcommon GTest::gtest_main project_warnings)
target_compile_definitions(robustness_test PRIVATE
  SAMPLES_DIR="${SAMPLES_DIR}"
  ROBUSTNESS_FIXTURES="${FIXTURES_DIR}/robustness"
  SANITIZED=$<BOOL:${VELMORA_SANITIZE}>)
test_runs_programs(robustness_test geoshift graytint)
# The corpus is some five hundred program runs: a quarter of an hour is
# nothing unusual under the sanitizers on a busy two-core machine, so the
# bound is generous; each run has its own bound inside the test.
gtest_discover_tests(robustness_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS programs TIMEOUT 3600)
