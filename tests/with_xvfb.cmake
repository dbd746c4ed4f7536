# SPDX-License-Identifier: BSD-3-Clause
# scripts/with-xvfb, the virtual-display helper the display tests run under:
# shared by the users of one machine.
add_executable(with_xvfb_test with_xvfb_test.cpp)
target_link_libraries(with_xvfb_test PRIVATE program_support GTest::gtest_main project_warnings)
target_compile_definitions(with_xvfb_test PRIVATE WITH_XVFB="${CMAKE_SOURCE_DIR}/scripts/with-xvfb")
gtest_discover_tests(with_xvfb_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "display")
