# SPDX-License-Identifier: BSD-3-Clause
# Run paths. Installed, a program finds the framework's libraries at
# $ORIGIN/<bindir to libdir>, and a library its sibling at $ORIGIN, so a
# prefix works wherever it is, and moved as a whole, without LD_LIBRARY_PATH.
#
# The build tree carries the very same run paths: its libraries are put
# where the installed run path leads from a program's folder
# (build/lib/x86_64-linux-gnu for build/geoshift/geoshift), and nothing is
# rewritten at install time. CMake's own rewrite would pad the build tree's
# run path with empty entries to make room for the installed one, and the
# loader reads an empty entry as the current directory: a library planted
# there would be loaded by whoever runs a program of the build tree from it.
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${bin_to_lib}")

if(bin_to_lib MATCHES "^\\.\\./([^./][^/]*)(/.*)?$")
  set(VELMORA_BUILD_LIBDIR ${CMAKE_BINARY_DIR}/${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${VELMORA_BUILD_LIBDIR})
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
  # Programs one folder further down (examples/eventcat/eventcat) reach the
  # libraries through a link beside their folder.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
  file(CREATE_LINK ../${CMAKE_MATCH_1} ${CMAKE_BINARY_DIR}/examples/${CMAKE_MATCH_1} SYMBOLIC)
else()
  # A library folder that is no sibling of the program folder cannot be
  # mirrored in the build tree: the build tree keeps its own absolute run
  # paths, and installing relinks the programs rather than rewriting them in
  # place (cmake --build build --target install).
  set(CMAKE_NO_BUILTIN_CHRPATH ON)
endif()
