# geoshift: its command line against exact output and status, the geometry it
# writes (read back with Coin in the test), and how it treats output targets.
add_executable(geoshift_test ${CMAKE_CURRENT_SOURCE_DIR}/geoshift_test.cpp)
target_link_libraries(geoshift_test PRIVATE test_support GTest::gtest_main Coin::Coin project_warnings)
target_compile_definitions(geoshift_test PRIVATE GEOSHIFT_BIN="$<TARGET_FILE:geoshift>")
add_dependencies(geoshift_test geoshift)
gtest_discover_tests(geoshift_test DISCOVERY_TIMEOUT 60)
