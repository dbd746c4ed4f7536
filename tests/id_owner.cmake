# SPDX-License-Identifier: BSD-3-Clause
# The broker plugin that keeps client ids to their logins: its rule
# in-process, and the plugin in a broker started from the shipped
# configuration, against eventcat.
add_executable(id_owner_test id_owner_test.cpp)
target_link_libraries(id_owner_test PRIVATE client_id_rule broker_support PkgConfig::MOSQUITTO GTest::gtest_main
                      project_warnings)
target_compile_definitions(id_owner_test PRIVATE
  SHIPPED_BROKER_CONF="${PROJECT_SOURCE_DIR}/examples/broker/velmora.conf"
  SHIPPED_BROKER_ACL="${PROJECT_SOURCE_DIR}/examples/broker/velmora.acl"
  SHIPPED_BRIDGE_CONF="${PROJECT_SOURCE_DIR}/examples/broker/bridge.conf"
  ID_OWNER_PLUGIN="$<TARGET_FILE:velmora_id_owner>")
test_runs_programs(id_owner_test eventcat)
add_dependencies(id_owner_test velmora_id_owner)
discover_tests_by_need(id_owner_test "ClientIdRule.*" brokers TIMEOUT 180)
