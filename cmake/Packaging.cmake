# SPDX-License-Identifier: BSD-3-Clause
# Debian packages, as Debian splits a project of several libraries:
# `cpack -G DEB` in the build folder makes
#   velmora-tools         the programs, their manual pages, the
#                         documentation and the broker's example
#                         configuration,
#   libvelmora-core0      libvelmora_core.so.0: tracing, options, events and
#                         remote events (Qt and Mosquitto, no OpenSceneGraph),
#   libvelmora-shm0       libvelmora_shm.so.0: shared memory,
#   libvelmora-viewer0    libvelmora_viewer.so.0: the viewer (OpenSceneGraph),
#   libvelmora-core-dev   the core's headers, the link a linker looks for, its
#   libvelmora-shm-dev    CMake targets and pkg-config file, one package per
#   libvelmora-viewer-dev library (the core's also holds the CMake package),
#                         so that an application of the core alone builds
#                         without OpenSceneGraph's or Qt's development files,
#   libvelmora-dev        no files: depends on the three, for whoever builds
#                         on the whole framework (and had it by that name),
#   velmora-broker        the Mosquitto plugin that keeps client ids to their
#                         logins, for the site's brokers.
# Each install component is one package; a library package is named after
# its library's soname, as Debian names them.

set(VELMORA_DEB_VERSION ${PROJECT_VERSION})
set(VELMORA_LIBRARY_SERVICES core shm viewer)
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  set(package_of_${service} libvelmora-${service}${PROJECT_VERSION_MAJOR})
endforeach()
set(package_of_tools velmora-tools)
set(VELMORA_DEV_COMPONENTS)
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  set(package_of_${service}-dev libvelmora-${service}-dev)
  list(APPEND VELMORA_DEV_COMPONENTS ${service}-dev)
endforeach()
set(package_of_dev libvelmora-dev)
set(package_of_broker velmora-broker)
set(VELMORA_COMPONENTS tools ${VELMORA_LIBRARY_SERVICES} ${VELMORA_DEV_COMPONENTS} dev broker)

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

# The time every file of the packages carries, so that two builds of the
# same sources make the same bytes: the builder's SOURCE_DATE_EPOCH when set,
# else the date of the changelog's latest entry, as Debian takes it.
set(VELMORA_CHANGELOG_DATE "Wed, 16 Dec 2026 23:00:00 +0000")
set(VELMORA_CHANGELOG_EPOCH 1797462000)

# Every package carries the licence and the changelog in its documentation
# folder, compressed as Debian's are. These, and lintian's overrides, are
# the packages' own: installed only when a component is installed by name,
# as cpack does, never by a plain `cmake --install` into a prefix.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${CMAKE_BINARY_DIR}/debian/changelog
          ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
foreach(component IN LISTS VELMORA_COMPONENTS)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_${component}}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/velmora-tools.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velmora-tools
        COMPONENT tools EXCLUDE_FROM_ALL)

# Each library package declares its library for dpkg-shlibdeps, and has
# the linker's cache updated through dpkg's trigger rather than by scripts.
# shlibs.local holds all three, for reading the packages' own dependencies.
file(WRITE ${CMAKE_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(all_shlibs "")
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  set(line "libvelmora_${service} ${PROJECT_VERSION_MAJOR} ${package_of_${service}} (>= ${VELMORA_DEB_VERSION})\n")
  file(WRITE ${CMAKE_BINARY_DIR}/debian/${service}/shlibs "${line}")
  string(APPEND all_shlibs "${line}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/debian/shlibs.local "${all_shlibs}")

# The packages' dependencies on other packages are read off the programs and
# libraries by dpkg-shlibdeps when cpack runs (cmake/DebianDepends.cmake);
# CPack's own reading is left off, because it would also add scripts that
# call ldconfig.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/debian/binaries.cmake CONTENT
"set(VELMORA_TOOLS_BINARIES
  $<TARGET_FILE:geoshift> $<TARGET_FILE:graytint> $<TARGET_FILE:linkrelay> $<TARGET_FILE:segwriter>
  $<TARGET_FILE:segreader> $<TARGET_FILE:modelroam> $<TARGET_FILE:eventcat>)
set(VELMORA_CORE_BINARIES $<TARGET_FILE:velmora_core>)
set(VELMORA_SHM_BINARIES $<TARGET_FILE:velmora_shm>)
set(VELMORA_VIEWER_BINARIES $<TARGET_FILE:velmora_viewer>)
set(VELMORA_BROKER_BINARIES $<TARGET_FILE:velmora_id_owner>)
set(VELMORA_LIBRARY_DIR \"$<TARGET_FILE_DIR:velmora_core>\")
set(VELMORA_DEBIAN_DIR \"${CMAKE_BINARY_DIR}/debian\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/DebianDepends.cmake)
set(CPACK_VELMORA_BINARIES_FILE ${CMAKE_BINARY_DIR}/debian/binaries.cmake)
set(CPACK_VELMORA_LIBRARY_SERVICES ${VELMORA_LIBRARY_SERVICES})
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  string(TOUPPER ${service} upper)
  set(CPACK_VELMORA_${upper}_PACKAGE ${package_of_${service}})
endforeach()
# Once cpack has made them, the packages are finished as Debian's own are
# (cmake/DebianFinish.cmake): a Multi-Arch field for the libraries, which
# CPack cannot write, and every file's time and owner fixed, so that the
# same sources give the same bytes.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianFinish.cmake)
set(CPACK_VELMORA_MULTIARCH_PACKAGES)
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  list(APPEND CPACK_VELMORA_MULTIARCH_PACKAGES ${package_of_${service}})
endforeach()
set(CPACK_VELMORA_SOURCE_DATE_EPOCH ${VELMORA_CHANGELOG_EPOCH})
find_program(DPKG_DEB_EXECUTABLE dpkg-deb)
set(CPACK_VELMORA_DPKG_DEB ${DPKG_DEB_EXECUTABLE})

set(CPACK_PACKAGE_NAME velmora-tools)
set(CPACK_PACKAGE_VENDOR "The velmora-tools developers")
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${VELMORA_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Binaries are stripped, as Debian's own are; the build tree keeps the
# debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ${VELMORA_COMPONENTS})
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

set(CPACK_DEBIAN_CORE_PACKAGE_NAME ${package_of_core})
set(CPACK_COMPONENT_CORE_DESCRIPTION
"velmora framework, core library
The velmora framework's core library (libvelmora_core): tracing,
command-line options, events and remote events between hosts over MQTT.")
set(CPACK_DEBIAN_SHM_PACKAGE_NAME ${package_of_shm})
set(CPACK_COMPONENT_SHM_DESCRIPTION
"velmora framework, shared memory library
The velmora framework's library of named shared-memory segments between
processes on one machine (libvelmora_shm).")
set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME ${package_of_viewer})
set(CPACK_COMPONENT_VIEWER_DESCRIPTION
"velmora framework, viewer library
The velmora framework's scene-graph viewer application and its
configuration (libvelmora_viewer), built on OpenSceneGraph.")
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  string(TOUPPER ${service} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/${service}/shlibs ${CMAKE_BINARY_DIR}/debian/triggers)
endforeach()

# One development package per library: its library of the same version,
# the development package of what its headers build on, and what they
# include from elsewhere. The core's headers include only the standard
# library's, so its package needs neither Qt's nor OpenSceneGraph's.
set(dev_requires_core "")
set(dev_requires_shm "${package_of_core-dev} (= ${VELMORA_DEB_VERSION})")
set(dev_requires_viewer "${package_of_core-dev} (= ${VELMORA_DEB_VERSION}), libopenscenegraph-dev")
set(dev_summary_core "tracing, options, events")
set(dev_summary_shm "shared memory")
set(dev_summary_viewer "the viewer")
set(dev_about_core "tracing, command-line options, events and remote events")
set(dev_about_shm "shared memory between processes")
set(dev_about_viewer "the scene-graph viewer application (OpenSceneGraph)")
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  string(TOUPPER ${service}-dev upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package_of_${service}-dev})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libdevel)
  set(depends "${package_of_${service}} (= ${VELMORA_DEB_VERSION})")
  if(dev_requires_${service})
    string(APPEND depends ", ${dev_requires_${service}}")
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
  # These files were libvelmora-dev's until it became a package of
  # dependencies only: an older one installed gives them up.
  set(CPACK_DEBIAN_${upper}_PACKAGE_BREAKS "${package_of_dev} (<< ${VELMORA_DEB_VERSION})")
  set(CPACK_DEBIAN_${upper}_PACKAGE_REPLACES "${package_of_dev} (<< ${VELMORA_DEB_VERSION})")
  set(CPACK_COMPONENT_${upper}_DESCRIPTION
"velmora framework, development files for ${dev_summary_${service}}
Headers, the link to libvelmora_${service} and the pkg-config file
velmora-${service}, to build applications on the velmora framework's library
of ${dev_about_${service}}. With CMake:
find_package(velmora COMPONENTS ${service}).")
endforeach()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${package_of_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(dev_depends "")
foreach(service IN LISTS VELMORA_LIBRARY_SERVICES)
  list(APPEND dev_depends "${package_of_${service}-dev} (= ${VELMORA_DEB_VERSION})")
endforeach()
list(JOIN dev_depends ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"velmora framework, development files (metapackage)
Depends on the development packages of all three of the velmora framework's
libraries: libvelmora-core-dev, libvelmora-shm-dev and libvelmora-viewer-dev.
An application of the core alone needs only libvelmora-core-dev.")

set(CPACK_DEBIAN_BROKER_PACKAGE_NAME ${package_of_broker})
set(CPACK_DEBIAN_BROKER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_BROKER_DESCRIPTION
"Mosquitto plugin that keeps each client id to one login
A plugin for the Mosquitto broker that carries the velmora framework's
remote events: it admits a client id only under the login that owns it
(the login's name, two hyphens, a name of the process's own), so that no
login can end another's connection or take the events queued for it.
Mosquitto loads it with the line plugin /usr/lib/velmora/velmora_id_owner.so,
as the example configuration of velmora-tools does.")

include(CPack)

# Uninstalling what a plain `cmake --install` put into a prefix: its files,
# then the folders left empty (cmake/Uninstall.cmake).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DVELMORA_BINARY_DIR=${CMAKE_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)
