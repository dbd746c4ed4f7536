# SPDX-License-Identifier: BSD-3-Clause
# eventcat, the example application: how its posting and listening sides
# end. It runs against two private brokers, linked with linkrelay, as on two
# hosts.
add_executable(eventcat_test eventcat_test.cpp)
target_link_libraries(eventcat_test PRIVATE broker_support GTest::gtest_main project_warnings)
test_runs_programs(eventcat_test linkrelay eventcat)
gtest_discover_tests(eventcat_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS brokers TIMEOUT 300)
