# SPDX-License-Identifier: BSD-3-Clause
add_executable(velmora_core_test velmora_core_test.cpp)
# Tests the library's own parts too, which it keeps beside its sources.
target_include_directories(velmora_core_test PRIVATE ${PROJECT_SOURCE_DIR}/velmora/core/src)
target_link_libraries(velmora_core_test PRIVATE velmora_core Qt6::Core GTest::gtest
                      project_warnings)
gtest_discover_tests(velmora_core_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
