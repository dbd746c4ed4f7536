# SPDX-License-Identifier: BSD-3-Clause
# Makes, once per test run, what the installation tests read: the build tree
# installed component by component at a prefix of its own (one the build was
# not configured for, so everything found there is found relative to it), or
# the Debian packages cpack makes. Run with cmake -P:
#   -DWHAT=tree|packages -DBUILD_DIR=<build tree> -DCPACK_BIN=<cpack>
#   -DFOLDER=<where the product goes>
# The folder is emptied first, and FOLDER.done is written only once
# everything is in place, so that a reader can tell a failed or missing
# set-up from an empty product.
foreach(variable WHAT BUILD_DIR FOLDER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "install_fixture.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE "${FOLDER}.done")
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")

if(WHAT STREQUAL "tree")
  # The packages' components, so that the build's own install
  # manifest keeps listing the user's real install.
  foreach(component tools core shm viewer core-dev shm-dev viewer-dev dev broker)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${FOLDER}"
                            --component ${component}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "installing the component ${component} failed: ${status}")
    endif()
  endforeach()
elseif(WHAT STREQUAL "packages")
  execute_process(COMMAND "${CPACK_BIN}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${FOLDER}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed: ${status}")
  endif()
else()
  message(FATAL_ERROR "WHAT is tree or packages, not \"${WHAT}\"")
endif()

file(WRITE "${FOLDER}.done" "")
