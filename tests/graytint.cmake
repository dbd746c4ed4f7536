# The recolouring action, in-process.
add_executable(graytint_action_test graytint_action_test.cpp)
target_link_libraries(graytint_action_test PRIVATE ivcolorize GTest::gtest_main project_warnings)
gtest_discover_tests(graytint_action_test DISCOVERY_TIMEOUT 60)
