# Helpers that declare the project's libraries, tests and benchmarks the same way everywhere.
#
#   mavrel_library(<package> SOURCES a.cc b.cc DEPS mavrel_base fmt::fmt)
#     declares the library mavrel_<package> (static, or shared under MAVREL_SHARED_LIBS); headers are included as "<path from repo root>",
#     e.g. #include "src/base/error.h".
#   mavrel_test(<name> SOURCES x_test.cc DEPS mavrel_<package> [LABELS pg] [TIMEOUT s]
#               [CASE_SECONDS s])
#     declares a GoogleTest binary and registers it with ctest, one entry per test suite or per
#     run of small suites. TIMEOUT is what one case may take (120 s); CASE_SECONDS about what one
#     case takes (1 s), for programs whose cases start the runtime or other processes.
#   mavrel_bench(<name> SOURCES x_bench.cc DEPS ...)

set(MAVREL_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/GTestSuitesAdd.cmake")

# Under MAVREL_UNITY_BUILD a target's sources compile in batches of eight: a generated file
# includes them by their path from the repository root ("src/base/json.cc"), which the
# include path resolves. CMake's own unity build names them by absolute path, which puts the
# clone's folder into every batch and keeps a clone in another folder from hitting the compiler
# cache of the first. Sources with compile properties of their own, SKIP_UNITY_BUILD_INCLUSION,
# or outside the source tree (generated ones) compile alone. It runs when the declaring folder's
# CMakeLists.txt is done, so that sources and properties added after the declaration count.
function(mavrel_batch_sources target)
  if(NOT MAVREL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batch "")
  set(count 0)
  set(index 0)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(alone FALSE)
    if(NOT abs MATCHES "\\.cc$" OR abs MATCHES "^${CMAKE_BINARY_DIR}/" OR
       NOT abs MATCHES "^${CMAKE_SOURCE_DIR}/")
      set(alone TRUE)
    else()
      foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES
                   OBJECT_DEPENDS)
        get_source_file_property(value "${abs}" ${prop})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept "${src}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL 8)
      file(GENERATE OUTPUT "${dir}/batch_${index}.cc" CONTENT "${batch}")
      list(APPEND kept "${dir}/batch_${index}.cc")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(GENERATE OUTPUT "${dir}/batch_${index}.cc" CONTENT "${batch}")
    list(APPEND kept "${dir}/batch_${index}.cc")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

function(mavrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target mavrel_${name})
  if(ARG_SOURCES)
    add_library(${target} ${MAVREL_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${MAVREL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(MAVREL_PCH)
      target_precompile_headers(${target} REUSE_FROM mavrel_pch_common)
    endif()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL mavrel_batch_sources [[${target}]])")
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
  cmake_parse_arguments(ARG "" "TIMEOUT;CASE_SECONDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MAVREL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(MAVREL_PCH)
    target_precompile_headers(${name} REUSE_FROM mavrel_pch_tests)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL mavrel_batch_sources [[${name}]])")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_CASE_SECONDS)
    set(ARG_CASE_SECONDS 1)
  endif()
  # Tests start the MCP test servers and node applications as `node` from PATH: with the pinned
  # Node.js in use (cmake/NodeJs.cmake), that is the one they find.
  set(node_env "")
  if(MAVREL_NODE_PINNED)
    set(node_env "PATH=path_list_prepend:${MAVREL_NODE_BIN_DIR}")
  endif()
  mavrel_add_test_suites(${name} "${ARG_TIMEOUT}" "${ARG_CASE_SECONDS}" "${ARG_LABELS}" "${node_env}")
endfunction()

# Registers the GoogleTest program `target` with ctest, one entry per test suite, or per run of
# small suites, named "<target>/<Suite>" or "<target>/<SuiteA>+<SuiteB>": the cases of an entry
# share one process, which spares a process start (with the sanitizers' set-up and leak check)
# per case. The cases are listed right after the program is linked, in the build's parallel
# steps, and again when ctest starts if the program is newer than the list, so adding a case
# needs no new cmake run.
function(mavrel_add_test_suites target timeout case_seconds labels env_modification)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(ctest_file "${dir}/${target}_suites.cmake")
  set(include_file "${dir}/${target}_suites_include.cmake")
  string(REPLACE ";" "$<SEMICOLON>" labels_arg "${labels}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>" "-DTEST_WORKING_DIR=${dir}"
            "-DTEST_NAME=${target}" "-DTEST_TIMEOUT=${timeout}" "-DTEST_CASE_SECONDS=${case_seconds}"
            "-DTEST_LABELS=${labels_arg}"
            "-DTEST_ENV_MODIFICATION=${env_modification}" "-DCTEST_FILE=${ctest_file}"
            -P "${MAVREL_GTEST_SUITES_SCRIPT}"
    VERBATIM)
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
if(EXISTS \"\${exe}\")
  if(NOT EXISTS [==[${ctest_file}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN \"\${exe}\" OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN [==[${MAVREL_GTEST_SUITES_SCRIPT}]==])
    set(TEST_EXECUTABLE \"\${exe}\")
    set(TEST_WORKING_DIR [==[${dir}]==])
    set(TEST_NAME [==[${target}]==])
    set(TEST_TIMEOUT [==[${timeout}]==])
    set(TEST_CASE_SECONDS [==[${case_seconds}]==])
    set(TEST_LABELS [==[${labels}]==])
    set(TEST_ENV_MODIFICATION [==[${env_modification}]==])
    set(CTEST_FILE [==[${ctest_file}]==])
    include([==[${MAVREL_GTEST_SUITES_SCRIPT}]==])
  endif()
  include([==[${ctest_file}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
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
