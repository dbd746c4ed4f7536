# SPDX-License-Identifier: BSD-3-Clause
# The model reader and writer the Inventor tools share, in-process: included
# parts judged and read once, where names are looked for, how they are named
# from the output's directory.
add_executable(ivcommon_test ivcommon_test.cpp)
target_link_libraries(ivcommon_test PRIVATE ivcommon file_support GTest::gtest_main project_warnings)
gtest_discover_tests(ivcommon_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "fast")
