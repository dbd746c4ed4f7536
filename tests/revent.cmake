# SPDX-License-Identifier: BSD-3-Clause
# Remote events between two "hosts", each with a private broker: linkrelay
# stores links, eventcat posts and listens. The topic scheme in-process.
add_executable(revent_test revent_test.cpp)
# Tests the library's own parts too, which it keeps beside its sources.
target_include_directories(revent_test PRIVATE ${PROJECT_SOURCE_DIR}/velmora/core/src)
target_link_libraries(revent_test PRIVATE velmora_core broker_support GTest::gtest_main project_warnings)
target_compile_definitions(revent_test PRIVATE
  MOSQUITTO_SUB_BIN="${MOSQUITTO_SUB}"
  SHIPPED_BROKER_ACL="${PROJECT_SOURCE_DIR}/examples/broker/velmora.acl")
test_runs_programs(revent_test linkrelay eventcat)
discover_tests_by_need(revent_test "RemoteTopics.*:EventNumbers.*" brokers TIMEOUT 120)
