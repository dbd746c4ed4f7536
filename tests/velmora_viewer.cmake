# SPDX-License-Identifier: BSD-3-Clause
# The viewer part of the framework: its configuration file, its run loop, and
# an application built where there is no display. Needs no window.
add_executable(velmora_viewer_test ${CMAKE_CURRENT_SOURCE_DIR}/velmora_viewer_test.cpp)
target_link_libraries(velmora_viewer_test PRIVATE velmora_viewer file_support GTest::gtest_main project_warnings)
gtest_discover_tests(velmora_viewer_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "velmora_viewer." PROPERTIES LABELS fast)
