# The Node.js that builds the web console and runs the tests that need one: the system's node
# when its version is one the console's bundler accepts, otherwise the pinned one that
# scripts/select-node.sh fetches into MAVREL_NODE_DIR (once; a later configure reuses it).
#   MAVREL_NODE          the node program
#   MAVREL_NODE_BIN_DIR  its folder, put first on PATH where npm or a test starts `node` by name
#   MAVREL_NODE_PINNED   ON when it is the fetched one
include_guard(GLOBAL)

set(MAVREL_NODE_DIR ${CMAKE_SOURCE_DIR}/build/node CACHE PATH
    "Where the pinned Node.js goes when the system's node is missing or too old")
# The lock pins the version; a changed lock is fetched again at the next configure.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/scripts/node/package-lock.json)
# An older configure of this build directory kept the system's node here.
unset(MAVREL_NODE CACHE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env MAVREL_NODE_DIR=${MAVREL_NODE_DIR}
          bash ${CMAKE_SOURCE_DIR}/scripts/select-node.sh
  OUTPUT_VARIABLE MAVREL_NODE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE mavrel_node_rc)
if(NOT mavrel_node_rc EQUAL 0 OR NOT MAVREL_NODE)
  message(FATAL_ERROR "The web console needs Node.js 20.19 or newer: scripts/select-node.sh "
                      "found none and could not fetch one (its messages are above)")
endif()
get_filename_component(MAVREL_NODE_BIN_DIR ${MAVREL_NODE} DIRECTORY)
cmake_path(IS_PREFIX MAVREL_NODE_DIR ${MAVREL_NODE} NORMALIZE MAVREL_NODE_PINNED)
if(MAVREL_NODE_PINNED)
  message(STATUS "Node.js for the web console: ${MAVREL_NODE} (pinned, fetched into the build tree)")
else()
  message(STATUS "Node.js for the web console: ${MAVREL_NODE}")
endif()
