# SPDX-License-Identifier: BSD-3-Clause
# Read by cpack before it packages: the Depends of the programs' and the
# libraries' packages, as dpkg-shlibdeps reads them off the binaries of the
# build tree (which load the same libraries as the packaged ones). The
# framework's own libraries resolve through the library packages' shlibs
# files, so the programs depend on those packages.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include(${CPACK_VELMORA_BINARIES_FILE})

function(velmora_shlibdeps out)
  string(RANDOM LENGTH 12 tag)
  set(work ${VELMORA_DEBIAN_DIR}/shlibdeps-${tag})
  file(MAKE_DIRECTORY ${work}/debian)
  file(WRITE ${work}/debian/control "Source: velmora-tools\n\nPackage: velmora-tools\nArchitecture: any\n")
  file(COPY_FILE ${VELMORA_DEBIAN_DIR}/shlibs.local ${work}/debian/shlibs.local)
  # The libraries' folder of the build tree, where the programs' run path
  # leads (dpkg-shlibdeps reads $ORIGIN only inside a package's tree).
  execute_process(COMMAND dpkg-shlibdeps -l${VELMORA_LIBRARY_DIR} -O ${ARGN}
    WORKING_DIRECTORY ${work} OUTPUT_VARIABLE substvars ERROR_VARIABLE errors RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${work})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps could not read the packages' dependencies:\n${errors}")
  endif()
  string(REGEX MATCH "shlibs:Depends=([^\n]*)" match "${substvars}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

velmora_shlibdeps(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${VELMORA_TOOLS_BINARIES})
# A library of the package never makes the package depend on itself.
foreach(service IN LISTS CPACK_VELMORA_LIBRARY_SERVICES)
  string(TOUPPER ${service} upper)
  velmora_shlibdeps(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS -x${CPACK_VELMORA_${upper}_PACKAGE}
                    ${VELMORA_${upper}_BINARIES})
endforeach()
# The plugin runs inside Mosquitto's broker, whose program provides the
# calls it makes: it is of no use without it.
velmora_shlibdeps(broker_libraries ${VELMORA_BROKER_BINARIES})
set(CPACK_DEBIAN_BROKER_PACKAGE_DEPENDS "${broker_libraries}, mosquitto (>= 2.0)")
