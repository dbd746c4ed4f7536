# SPDX-License-Identifier: BSD-3-Clause
# Installing: the build tree installed at a temporary prefix and its
# programs run from there, applications built elsewhere against the
# installed files with CMake and pkg-config, the manual pages, the run paths
# of the build tree and of the installed files, a plain install and its
# removal, and the Debian packages cpack makes, read back with dpkg-deb
# and lintian, and made again from a copy of the sources in another folder
# to be compared byte for byte. Nothing goes into the machine's own folders.
find_program(DPKG_DEB_PROGRAM dpkg-deb REQUIRED)
find_program(LDD_PROGRAM ldd REQUIRED)
find_program(READELF_PROGRAM readelf REQUIRED)
find_program(MAN_PROGRAM man REQUIRED)
find_program(LINTIAN_PROGRAM lintian REQUIRED)
find_program(APT_CACHE_PROGRAM apt-cache REQUIRED)
# The build tree's programs and libraries whose run paths are checked; the
# first one is a program that loads the framework's libraries.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/build-tree-binaries.txt CONTENT
"$<TARGET_FILE:linkrelay>
$<TARGET_FILE:geoshift>
$<TARGET_FILE:graytint>
$<TARGET_FILE:segwriter>
$<TARGET_FILE:segreader>
$<TARGET_FILE:modelroam>
$<TARGET_FILE:eventcat>
$<TARGET_FILE:velmora_core>
$<TARGET_FILE:velmora_shm>
$<TARGET_FILE:velmora_viewer>
$<TARGET_FILE:install_test>
")
# Installing the tree and making the packages take long: each is made once
# per test run by a set-up test of its own, into a folder of the build tree,
# and the tests that need it read it from there.
set(INSTALL_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/install-fixture)
foreach(what tree packages)
  add_test(NAME InstallFixture.Make-${what}
           COMMAND ${CMAKE_COMMAND} -DWHAT=${what} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DCPACK_BIN=${CMAKE_CPACK_COMMAND} -DFOLDER=${INSTALL_FIXTURE_DIR}/${what}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/install_fixture.cmake)
  set_tests_properties(InstallFixture.Make-${what} PROPERTIES FIXTURES_SETUP installed_${what} TIMEOUT 900 LABELS packaging)
endforeach()

add_executable(install_test install_test.cpp)
target_link_libraries(install_test PRIVATE program_support GTest::gtest_main ${CMAKE_DL_LIBS} project_warnings)
# The application is built the way the framework was, so that a sanitizer
# build's libraries find their runtime in it.
if(VELMORA_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined -fno-omit-frame-pointer")
endif()
target_compile_definitions(install_test PRIVATE
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  CMAKE_BIN="${CMAKE_COMMAND}"
  CPACK_BIN="${CMAKE_CPACK_COMMAND}"
  INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
  DPKG_DEB_BIN="${DPKG_DEB_PROGRAM}"
  LDD_BIN="${LDD_PROGRAM}"
  READELF_BIN="${READELF_PROGRAM}"
  MAN_BIN="${MAN_PROGRAM}"
  LINTIAN_BIN="${LINTIAN_PROGRAM}"
  APT_CACHE_BIN="${APT_CACHE_PROGRAM}"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  BUILD_TYPE="${CMAKE_BUILD_TYPE}"
  HARDENING=$<BOOL:${VELMORA_HARDENING}>
  PACKAGE_CONTACT="${VELMORA_PACKAGE_CONTACT}"
  NM_BIN="${CMAKE_NM}"
  PKG_CONFIG_BIN="${PKG_CONFIG_EXECUTABLE}"
  CXX_BIN="${CMAKE_CXX_COMPILER}"
  VELMORA_VERSION="${PROJECT_VERSION}"
  SANITIZED=$<BOOL:${VELMORA_SANITIZE}>
  BUILD_TREE_BINARIES="${CMAKE_CURRENT_BINARY_DIR}/build-tree-binaries.txt"
  CONSUMER_SOURCE="${FIXTURES_DIR}/install/consumer"
  CONSUMER_FLAGS="${consumer_flags}"
  INSTALLED_TREE="${INSTALL_FIXTURE_DIR}/tree"
  INSTALLED_PACKAGES="${INSTALL_FIXTURE_DIR}/packages")
# Everything installed must be built before the test installs it.
add_dependencies(install_test geoshift graytint linkrelay segwriter segreader modelroam eventcat
                 velmora_core velmora_shm velmora_viewer manpages debian_changelog)
# The reproducibility test builds the packaged programs and libraries once
# more: minutes on a busy machine.
gtest_discover_tests(install_test TEST_FILTER "InstalledTree.*" DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS packaging TIMEOUT 1800 FIXTURES_REQUIRED installed_tree)
gtest_discover_tests(install_test TEST_FILTER "DebianPackages.*:ReproduciblePackages.*" DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS packaging TIMEOUT 1800 FIXTURES_REQUIRED installed_packages)
gtest_discover_tests(install_test TEST_FILTER "-InstalledTree.*:DebianPackages.*:ReproduciblePackages.*"
                     DISCOVERY_TIMEOUT 60 PROPERTIES LABELS packaging TIMEOUT 1800)
