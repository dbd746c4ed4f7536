# SPDX-License-Identifier: BSD-3-Clause
# Installing: the build tree installed at a temporary prefix and its
# programs run from there, an application built elsewhere against the
# installed package, and the Debian package cpack makes, read back with
# dpkg-deb. Nothing goes into the machine's own folders.
find_program(DPKG_DEB_PROGRAM dpkg-deb REQUIRED)
find_program(LDD_PROGRAM ldd REQUIRED)
add_executable(install_test install_test.cpp)
target_link_libraries(install_test PRIVATE test_support GTest::gtest_main project_warnings)
# The application is built the way the framework was, so that a sanitizer
# build's libraries find their runtime in it.
if(VELMORA_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined -fno-omit-frame-pointer")
endif()
target_compile_definitions(install_test PRIVATE
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  CMAKE_BIN="${CMAKE_COMMAND}"
  CPACK_BIN="${CMAKE_CPACK_COMMAND}"
  INSTALL_COMPONENT="${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME}"
  INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
  DPKG_DEB_BIN="${DPKG_DEB_PROGRAM}"
  LDD_BIN="${LDD_PROGRAM}"
  CONSUMER_SOURCE="${FIXTURES_DIR}/install/consumer"
  CONSUMER_FLAGS="${consumer_flags}")
# Everything installed must be built before the test installs it.
add_dependencies(install_test geoshift graytint linkrelay segwriter segreader modelroam eventcat
                 velmora_core velmora_shm velmora_viewer)
gtest_discover_tests(install_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
