# Helpers that declare the project's libraries, tests and benchmarks the same way everywhere.
#
#   mavrel_library(<package> SOURCES a.cc b.cc DEPS mavrel_base fmt::fmt)
#     declares the library mavrel_<package> (static, or shared under MAVREL_SHARED_LIBS); headers are included as "<path from repo root>",
#     e.g. #include "src/base/error.h".
#   mavrel_test(<name> SOURCES x_test.cc DEPS mavrel_<package> [LABELS pg])
#     declares a GoogleTest binary and registers its cases with ctest.
#   mavrel_bench(<name> SOURCES x_bench.cc DEPS ...)

function(mavrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target mavrel_${name})
  if(ARG_SOURCES)
    add_library(${target} ${MAVREL_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${MAVREL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(mavrel_test name)
  if(NOT MAVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MAVREL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Tests start the MCP test servers and node applications as `node` from PATH: with the pinned
  # Node.js in use (cmake/NodeJs.cmake), that is the one they find. LABELS stays last: an empty
  # one drops out of the list and would take the next property's name as its value.
  set(node_env "")
  if(MAVREL_NODE_PINNED)
    set(node_env ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${MAVREL_NODE_BIN_DIR}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${node_env} TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

function(mavrel_bench name)
  if(NOT MAVREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY MAVREL_BENCH_TARGETS ${name})
endfunction()
