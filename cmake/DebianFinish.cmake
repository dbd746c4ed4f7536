# SPDX-License-Identifier: BSD-3-Clause
# Run by cpack once it has made the Debian packages: each one is unpacked
# and built again with dpkg-deb, as Debian's own packages are built, so that
#  - the library packages carry "Multi-Arch: same" (CPack has no field for
#    it), which lets the libraries of several architectures be installed
#    side by side;
#  - every file in them has the same time, SOURCE_DATE_EPOCH (the builder's,
#    or the changelog's date), and root as owner: with the archive's members
#    in dpkg-deb's sorted order, two builds of the same sources, from any
#    folders, give the same bytes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  set(epoch ${CPACK_VELMORA_SOURCE_DATE_EPOCH})
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${name})
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/finish/${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND ${CPACK_VELMORA_DPKG_DEB} --raw-extract ${deb} ${tree}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}:\n${errors}")
  endif()

  if(package IN_LIST CPACK_VELMORA_MULTIARCH_PACKAGES)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control "${control}")
      if(NOT control MATCHES "\nMulti-Arch: same\n")
        message(FATAL_ERROR "${package}'s control file names no architecture:\n${control}")
      endif()
      file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
  endif()

  # Links too (-h): their own time, not their target's.
  execute_process(COMMAND find ${tree} -exec touch -h -d @${epoch} {} +
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not set the times of ${package}'s files:\n${errors}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
            ${CPACK_VELMORA_DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${deb}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${deb}:\n${output}${errors}")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
