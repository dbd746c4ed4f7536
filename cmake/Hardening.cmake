# SPDX-License-Identifier: BSD-3-Clause
# The hardening flags Debian builds its packages with, asked from
# dpkg-buildflags so that they follow the distribution: the stack protector,
# fortified string and memory functions, format checks, relro with immediate
# binding. Optimisation, debug information and path mapping stay the build
# type's business, so only the hardening flags are taken.
option(VELMORA_HARDENING "Compile and link with the hardening flags of dpkg-buildflags" ON)
if(NOT VELMORA_HARDENING)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) gives the hardening flags; "
                      "install it, or configure with -DVELMORA_HARDENING=OFF")
endif()
# Everything the distribution offers, unless the builder chose otherwise.
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(_velmora_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(_velmora_maint_options "hardening=+all")
endif()

function(_velmora_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_velmora_maint_options}"
            ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-g|^-O|^-f(file|debug|macro)-prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

_velmora_buildflags(CPPFLAGS _velmora_cppflags)
_velmora_buildflags(CXXFLAGS _velmora_cxxflags)
_velmora_buildflags(LDFLAGS _velmora_ldflags)

# Fortified functions need optimisation, and under the sanitizers they would
# bypass the checks that replace them.
set(_velmora_fortify ${_velmora_cppflags})
list(FILTER _velmora_fortify INCLUDE REGEX "_FORTIFY_SOURCE")
list(FILTER _velmora_cppflags EXCLUDE REGEX "_FORTIFY_SOURCE")
if(NOT VELMORA_SANITIZE)
  foreach(flag IN LISTS _velmora_fortify)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  endforeach()
endif()
add_compile_options(${_velmora_cppflags} ${_velmora_cxxflags})
add_link_options(${_velmora_ldflags})

# Programs are position-independent, so that they load at a random address.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
