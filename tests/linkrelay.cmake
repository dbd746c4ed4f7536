# SPDX-License-Identifier: BSD-3-Clause
add_executable(linkrelay_test linkrelay_test.cpp)
target_link_libraries(linkrelay_test PRIVATE broker_support GTest::gtest_main project_warnings)
test_runs_programs(linkrelay_test linkrelay)
gtest_discover_tests(linkrelay_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS brokers)
