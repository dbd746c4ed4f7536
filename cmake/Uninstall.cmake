# SPDX-License-Identifier: BSD-3-Clause
# Removes what `cmake --install` put into a prefix, as listed in the build
# folder's install_manifest.txt, and then every folder that removing it left
# empty, up to the prefix itself (the folder that holds all that was
# installed), which stays. Run as `cmake --build build --target uninstall`;
# with -DMANIFEST=FILE as a script, it removes what another list names.
if(NOT DEFINED MANIFEST)
  set(MANIFEST "${VELMORA_BINARY_DIR}/install_manifest.txt")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing (install first)")
endif()
file(STRINGS "${MANIFEST}" files)
if(NOT files)
  return()
endif()

# The prefix: the deepest folder above every installed file.
list(GET files 0 first)
get_filename_component(prefix "${first}" DIRECTORY)
function(velmora_below folder path out)  # whether path lies below folder
  string(FIND "${path}" "${folder}/" at)
  string(LENGTH "${path}" length)
  string(LENGTH "${folder}/" start)
  set(${out} FALSE PARENT_SCOPE)
  if(at EQUAL 0 AND length GREATER start)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()
foreach(file IN LISTS files)
  velmora_below("${prefix}" "${file}" below)
  while(NOT below AND NOT prefix STREQUAL "/")
    get_filename_component(prefix "${prefix}" DIRECTORY)
    velmora_below("${prefix}" "${file}" below)
  endwhile()
endforeach()

set(folders)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  velmora_below("${prefix}" "${folder}" below)
  while(below)
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
    velmora_below("${prefix}" "${folder}" below)
  endwhile()
endforeach()
# Deepest first, so that a folder's empty subfolders are gone before it is
# looked at.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    message(STATUS "Removing: ${folder}/")
    file(REMOVE_RECURSE "${folder}")
  endif()
endforeach()
