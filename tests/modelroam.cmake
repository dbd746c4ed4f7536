# SPDX-License-Identifier: BSD-3-Clause
# modelroam: its command line and what it shows, judged from the screenshot an
# unattended run writes. Each case runs under a virtual X server of its own,
# started by scripts/with-xvfb, which runs one server at a time.
add_executable(modelroam_test ${CMAKE_CURRENT_SOURCE_DIR}/modelroam_test.cpp)
target_link_libraries(modelroam_test PRIVATE program_support GTest::gtest_main OpenSceneGraph::OpenSceneGraph project_warnings)
target_compile_definitions(modelroam_test PRIVATE
  SAMPLE_HOUSE="${SAMPLES_DIR}/house.iv"
  SAMPLE_TABLE="${SAMPLES_DIR}/table.iv"
  ORANGE_FIXTURE="${FIXTURES_DIR}/viewer/orange-house.iv"
  ENDLESS_FIXTURE="${FIXTURES_DIR}/viewer/endless-count.iv"
  CLOCKWISE_FIXTURE="${FIXTURES_DIR}/viewer/clockwise-boxes.iv")
test_runs_programs(modelroam_test modelroam)
# The orange picture comes from the real recolouring tool when it is built.
if(TARGET graytint)
  test_runs_programs(modelroam_test graytint)
endif()
# A model mirrored by the real transformation tool, when it is built.
if(TARGET geoshift)
  test_runs_programs(modelroam_test geoshift)
endif()
# The server's screen is 640 x 480 in true colour.
set_target_properties(modelroam_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/with-xvfb")
gtest_discover_tests(modelroam_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "modelroam." PROPERTIES LABELS display)
