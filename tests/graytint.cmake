# SPDX-License-Identifier: BSD-3-Clause
# The recolouring action, in-process.
add_executable(graytint_action_test graytint_action_test.cpp)
target_link_libraries(graytint_action_test PRIVATE ivcolorize GTest::gtest_main project_warnings)
gtest_discover_tests(graytint_action_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)

# The program, run as a child process.
add_executable(graytint_test graytint_test.cpp)
target_link_libraries(graytint_test PRIVATE program_support model_files Coin::Coin GTest::gtest_main project_warnings)
target_compile_definitions(graytint_test PRIVATE
  GRAYTINT_FIXTURES="${FIXTURES_DIR}/graytint")
test_runs_programs(graytint_test graytint)
gtest_discover_tests(graytint_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS programs)
