# SPDX-License-Identifier: BSD-3-Clause
# FindOpenSceneGraph only sets variables; wrap them in one target so that
# consumers link it like any other dependency. Used by this build and by the
# installed package's configuration, so both name the same target.
if(NOT TARGET OpenSceneGraph::OpenSceneGraph)
  add_library(OpenSceneGraph::OpenSceneGraph INTERFACE IMPORTED)
  target_include_directories(OpenSceneGraph::OpenSceneGraph INTERFACE ${OPENSCENEGRAPH_INCLUDE_DIRS})
  target_link_libraries(OpenSceneGraph::OpenSceneGraph INTERFACE ${OPENSCENEGRAPH_LIBRARIES})
endif()
