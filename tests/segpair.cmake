# SPDX-License-Identifier: BSD-3-Clause
# segwriter and segreader: the record they share and how the reader tells
# that its writer is gone, in-process, and the two
# programs running side by side, also while their segment is in trouble. The
# writer's output is fully buffered on a pipe and it only ever ends by a
# signal, so the test runs it under stdbuf to see its lines.
find_package(Threads REQUIRED)
find_program(STDBUF_PROGRAM stdbuf REQUIRED)
add_executable(segpair_test segpair_test.cpp)
target_include_directories(segpair_test PRIVATE ${CMAKE_SOURCE_DIR}/segwriter)
target_link_libraries(segpair_test PRIVATE program_support writer_watch velmora_shm GTest::gtest_main Threads::Threads
                      project_warnings)
target_compile_definitions(segpair_test PRIVATE
  STDBUF_BIN="${STDBUF_PROGRAM}")
test_runs_programs(segpair_test segwriter segreader)
discover_tests_by_need(segpair_test "CounterRecord.*:WriterWatch.*" programs)
