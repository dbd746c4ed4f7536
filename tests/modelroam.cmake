# modelroam: its command line and what it shows, judged from the screenshot an
# unattended run writes. Each case runs under its own Xvfb; the lock keeps two
# cases from racing for the same display number.
add_executable(modelroam_test ${CMAKE_CURRENT_SOURCE_DIR}/modelroam_test.cpp)
target_link_libraries(modelroam_test PRIVATE test_support GTest::gtest_main OpenSceneGraph::OpenSceneGraph project_warnings)
target_compile_definitions(modelroam_test PRIVATE
  MODELROAM_BIN="$<TARGET_FILE:modelroam>"
  SAMPLE_HOUSE="${SAMPLES_DIR}/house.iv"
  ORANGE_FIXTURE="${FIXTURES_DIR}/viewer/orange-house.iv")
add_dependencies(modelroam_test modelroam)
# The orange picture comes from the real recolouring tool when it is built.
if(TARGET graytint)
  target_compile_definitions(modelroam_test PRIVATE GRAYTINT_BIN="$<TARGET_FILE:graytint>")
  add_dependencies(modelroam_test graytint)
endif()
# A small screen of known size, in true colour.
set_target_properties(modelroam_test PROPERTIES
  CROSSCOMPILING_EMULATOR "xvfb-run;-a;-s;-screen 0 640x480x24")
gtest_discover_tests(modelroam_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "modelroam."
  PROPERTIES RESOURCE_LOCK xvfb_display)
