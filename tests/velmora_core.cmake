# SPDX-License-Identifier: BSD-3-Clause
add_executable(velmora_core_test velmora_core_test.cpp)
target_link_libraries(velmora_core_test PRIVATE velmora_core Qt6::Core GTest::gtest
                      project_warnings)
gtest_discover_tests(velmora_core_test DISCOVERY_TIMEOUT 60)
