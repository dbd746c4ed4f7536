# SPDX-License-Identifier: BSD-3-Clause
# The guarded run's judge of a stuck read, in-process.
add_executable(guardedrun_test guardedrun_test.cpp)
target_link_libraries(guardedrun_test PRIVATE guardedrun GTest::gtest_main project_warnings)
gtest_discover_tests(guardedrun_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
