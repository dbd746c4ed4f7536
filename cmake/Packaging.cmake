# SPDX-License-Identifier: BSD-3-Clause
# Three Debian packages, as Debian splits a library: `cpack -G DEB` in the
# build folder makes
#   velmora-tools     the programs and their manual pages,
#   libvelmora-core0  the framework's shared libraries (named after the
#                     core library's soname, libvelmora_core.so.0),
#   libvelmora-dev    headers, the links a linker looks for, the CMake
#                     package and the pkg-config files.
# Each install component is one package.

set(VELMORA_DEB_VERSION ${PROJECT_VERSION})
set(VELMORA_RUNTIME_PACKAGE libvelmora-core${PROJECT_VERSION_MAJOR})

# Whoever builds the packages for others names themselves here; Debian's
# own DEBFULLNAME and DEBEMAIL are taken when set.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(_velmora_contact "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(_velmora_contact "The velmora-tools developers <velmora-tools@example.org>")
endif()
set(VELMORA_PACKAGE_CONTACT "${_velmora_contact}" CACHE STRING "Maintainer of the Debian packages")
# Build folders configured before kept an address that is no valid one.
if(VELMORA_PACKAGE_CONTACT MATCHES "@localhost>$")
  set_property(CACHE VELMORA_PACKAGE_CONTACT PROPERTY VALUE "${_velmora_contact}")
endif()

# Every package carries the licence and the changelog in its documentation
# folder, compressed as Debian's are.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${CMAKE_BINARY_DIR}/debian/changelog
          ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
foreach(component tools runtime dev)
  set(package_of_tools velmora-tools)
  set(package_of_runtime ${VELMORA_RUNTIME_PACKAGE})
  set(package_of_dev libvelmora-dev)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_${component}} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/velmora-tools.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velmora-tools COMPONENT tools)

# The runtime package declares its libraries for dpkg-shlibdeps, and has the
# linker's cache updated through dpkg's trigger rather than by scripts.
file(WRITE ${CMAKE_BINARY_DIR}/debian/shlibs
  "libvelmora_core ${PROJECT_VERSION_MAJOR} ${VELMORA_RUNTIME_PACKAGE} (>= ${VELMORA_DEB_VERSION})\n"
  "libvelmora_shm ${PROJECT_VERSION_MAJOR} ${VELMORA_RUNTIME_PACKAGE} (>= ${VELMORA_DEB_VERSION})\n"
  "libvelmora_viewer ${PROJECT_VERSION_MAJOR} ${VELMORA_RUNTIME_PACKAGE} (>= ${VELMORA_DEB_VERSION})\n")
file(WRITE ${CMAKE_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")

# The packages' dependencies on other packages are read off the programs and
# libraries by dpkg-shlibdeps when cpack runs (cmake/DebianDepends.cmake);
# CPack's own reading is left off, because it would also add scripts that
# call ldconfig.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/debian/binaries.cmake CONTENT
"set(VELMORA_TOOLS_BINARIES
  $<TARGET_FILE:geoshift> $<TARGET_FILE:graytint> $<TARGET_FILE:linkrelay> $<TARGET_FILE:segwriter>
  $<TARGET_FILE:segreader> $<TARGET_FILE:modelroam> $<TARGET_FILE:eventcat>)
set(VELMORA_RUNTIME_BINARIES
  $<TARGET_FILE:velmora_core> $<TARGET_FILE:velmora_shm> $<TARGET_FILE:velmora_viewer>)
set(VELMORA_LIBRARY_DIR \"$<TARGET_FILE_DIR:velmora_core>\")
set(VELMORA_DEBIAN_DIR \"${CMAKE_BINARY_DIR}/debian\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/DebianDepends.cmake)
set(CPACK_VELMORA_BINARIES_FILE ${CMAKE_BINARY_DIR}/debian/binaries.cmake)
set(CPACK_VELMORA_RUNTIME_PACKAGE ${VELMORA_RUNTIME_PACKAGE})

set(CPACK_PACKAGE_NAME velmora-tools)
set(CPACK_PACKAGE_VENDOR "The velmora-tools developers")
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${VELMORA_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Binaries are stripped, as Debian's own are; the build tree keeps the
# debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL tools runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${VELMORA_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"command-line tools around 3D scenes
geoshift and graytint transform and recolour Inventor models; linkrelay sets
links between hosts for the velmora framework's remote events; segwriter and
segreader exchange a record through its shared memory; modelroam shows a
model in its viewer; eventcat prints and posts remote events.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VELMORA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/shlibs ${CMAKE_BINARY_DIR}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"velmora framework, shared libraries
The velmora framework's libraries: tracing, command-line options, events and
remote events between hosts over MQTT (libvelmora_core), shared memory
between processes (libvelmora_shm) and a scene-graph viewer application
(libvelmora_viewer).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# What the CMake package finds, and the headers include, to compile.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${VELMORA_RUNTIME_PACKAGE} (= ${VELMORA_DEB_VERSION}), qt6-base-dev, libopenscenegraph-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"velmora framework, development files
Headers, the CMake package (find_package(velmora)) and the pkg-config files
(velmora-core, velmora-shm, velmora-viewer) to build applications on the
velmora framework.")

include(CPack)
