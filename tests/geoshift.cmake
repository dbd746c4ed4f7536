# SPDX-License-Identifier: BSD-3-Clause
# geoshift: its command line against exact output and status, the geometry it
# writes (read back with Coin in the test, value by value and as every
# primitive is seen in world space), and how it treats output targets. Most
# geometry cases take the program's steps in the test's own process (its
# libraries are linked for that), one case of each kind runs the program.

add_executable(geoshift_test ${CMAKE_CURRENT_SOURCE_DIR}/geoshift_test.cpp)
target_link_libraries(geoshift_test PRIVATE geoshiftshift geoshiftmove geoshiftoptions ivcommon program_support model_files world_primitives
                      GTest::gtest_main Coin::Coin project_warnings)
target_compile_definitions(geoshift_test PRIVATE
  FIXTURES_DIR="${FIXTURES_DIR}"
  SAMPLES_DIR="${SAMPLES_DIR}")
test_runs_programs(geoshift_test geoshift)
gtest_discover_tests(geoshift_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS programs)

# The plan of the whole-model move, in-process, on small graphs.
add_executable(geoshift_plan_test ${CMAKE_CURRENT_SOURCE_DIR}/geoshift_plan_test.cpp)
target_link_libraries(geoshift_plan_test PRIVATE geoshiftmove file_support GTest::gtest_main Coin::Coin project_warnings)
gtest_discover_tests(geoshift_plan_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)

# Mirroring matrices, in-process: a table of shapes judged by the way their
# triangles wind in world space and by their normals.
add_executable(geoshift_mirror_test ${CMAKE_CURRENT_SOURCE_DIR}/geoshift_mirror_test.cpp)
target_link_libraries(geoshift_mirror_test PRIVATE geoshiftmove world_primitives GTest::gtest_main Coin::Coin project_warnings)
gtest_discover_tests(geoshift_mirror_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)

# The command line, in-process: what it is read as, or the outcome it ends with.
add_executable(geoshift_options_test ${CMAKE_CURRENT_SOURCE_DIR}/geoshift_options_test.cpp)
target_link_libraries(geoshift_options_test PRIVATE geoshiftoptions GTest::gtest_main Coin::Coin project_warnings)
gtest_discover_tests(geoshift_options_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
