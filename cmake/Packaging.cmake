# SPDX-License-Identifier: BSD-3-Clause
# Installing the programs and the framework as one Debian package:
# `cpack -G DEB` in the build folder. The package's dependencies are not
# listed here: dpkg-shlibdeps reads them off the shared libraries that the
# installed programs and libraries really load.

set(CPACK_PACKAGE_NAME velmora-tools)
set(CPACK_PACKAGE_VENDOR "velmora tools developers")
# Whoever builds a package for others to use names themselves here.
set(VELMORA_PACKAGE_CONTACT "velmora tools developers <velmora-tools@localhost>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "command-line tools around 3D scenes, and the velmora framework libraries")
set(CPACK_PACKAGE_DESCRIPTION
  "geoshift and graytint transform and recolour Inventor models; linkrelay, segwriter,
segreader and modelroam run on the velmora framework, whose shared libraries,
headers and CMake package (find_package(velmora)) are included.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Binaries are stripped, as Debian's own are; the build tree keeps the
# debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
# The one component everything is installed as: packaging then keeps its own
# list of files and leaves the user's install manifest alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME};/")

set(CPACK_DEBIAN_PACKAGE_NAME velmora-tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs load the framework's libraries from this same package
# (dpkg-shlibdeps finds them through the programs' run path). The package
# declares them in a shlibs file, and runs ldconfig when it is installed and
# removed, so the linker's cache keeps up.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

include(CPack)
