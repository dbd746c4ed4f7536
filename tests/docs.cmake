# SPDX-License-Identifier: BSD-3-Clause
# The README's commands and the manual pages' examples, as man renders them:
# each one runs as printed where it can, and what a page shows a program
# print is what the program prints. An example that cannot run here (other
# hosts, a window, a program that never ends) is named with the reason.
find_program(MAN_RENDERER man REQUIRED)
add_executable(docs_test docs_test.cpp)
target_link_libraries(docs_test PRIVATE broker_support GTest::gtest_main project_warnings)
target_compile_definitions(docs_test PRIVATE
  SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  MAN_BIN="${MAN_RENDERER}"
  MOSQUITTO_SUB_BIN="${MOSQUITTO_SUB}")
test_runs_programs(docs_test geoshift graytint linkrelay segwriter segreader eventcat)
gtest_discover_tests(docs_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "programs;brokers" TIMEOUT 300)
