# SPDX-License-Identifier: BSD-3-Clause
# The remote-event client's decisions in-process: its units by tables, and
# the client itself through a fake of its broker seam. No broker, no
# program: seconds.
add_executable(revent_decisions_test revent_decisions_test.cpp)
# Tests the library's own parts, which it keeps beside its sources.
target_include_directories(revent_decisions_test PRIVATE ${PROJECT_SOURCE_DIR}/velmora/core/src)
target_link_libraries(revent_decisions_test PRIVATE velmora_core Qt6::Core GTest::gtest project_warnings)
gtest_discover_tests(revent_decisions_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "fast" TIMEOUT 60)
