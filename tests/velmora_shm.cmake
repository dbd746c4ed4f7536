# SPDX-License-Identifier: BSD-3-Clause
# The shared-memory service, in-process and across forked processes.
find_package(Threads REQUIRED)
add_executable(velmora_shm_test velmora_shm_test.cpp)
# Tests the library's own parts too, which it keeps beside its sources.
target_include_directories(velmora_shm_test PRIVATE ${PROJECT_SOURCE_DIR}/velmora/shm/src)
target_link_libraries(velmora_shm_test PRIVATE velmora_shm file_support GTest::gtest_main Threads::Threads
                      project_warnings)
gtest_discover_tests(velmora_shm_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fast)
