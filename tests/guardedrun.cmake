# SPDX-License-Identifier: BSD-3-Clause
# The guarded run: its judge of a stuck read, and the guard watching work
# that stands for a read, in processes the test forks itself.
add_executable(guardedrun_test guardedrun_test.cpp)
target_link_libraries(guardedrun_test PRIVATE guard_support guardedrun GTest::gtest_main project_warnings)
gtest_discover_tests(guardedrun_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
