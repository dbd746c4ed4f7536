# SPDX-License-Identifier: BSD-3-Clause
# Replacing an output file, in-process: what the new file keeps, what is
# refused, and targets that change or take nothing while they are written.
add_executable(safefile_test safefile_test.cpp)
target_link_libraries(safefile_test PRIVATE safefile file_support GTest::gtest_main project_warnings)
gtest_discover_tests(safefile_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
