# Compiler launcher, linker and sanitizer flags for every target of the project.

# ccache keys its entries on paths relative to the source tree and not on the build folder, so a
# second clone of the project in another folder compiles from the cache of the first. Settings
# made in the caller's environment win.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(MAVREL_CCACHE_ENV CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true)
  if(DEFINED ENV{CCACHE_BASEDIR})
    set(MAVREL_CCACHE_ENV CCACHE_BASEDIR=$ENV{CCACHE_BASEDIR})
  endif()
  if(MAVREL_PCH)
    list(APPEND MAVREL_CCACHE_ENV
         CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${MAVREL_CCACHE_ENV} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${MAVREL_CCACHE_ENV} ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

if(MAVREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The test build links the project's packages as shared libraries, so that each test program
# carries only its own code and the runtime is linked once per package, not once per program.
option(MAVREL_SHARED_LIBS "Build the project's packages as shared libraries (the test build)" OFF)
if(MAVREL_SHARED_LIBS)
  set(MAVREL_LIBRARY_TYPE SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  set(MAVREL_LIBRARY_TYPE STATIC)
endif()

# Precompiled headers (the test build, cmake/Precompiled.cmake). A compile takes a precompiled
# header only when its position independence and thread support are those the header was made
# with, so under MAVREL_PCH every object is compiled -fPIC with -pthread, executables too. ccache
# caches such compiles only when the header carries no time stamp and it is told to trust the
# header's macros and times.
option(MAVREL_PCH "Precompile the heavy third-party headers once for the whole tree" OFF)
if(MAVREL_PCH)
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_compile_options(-fPIC -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

# Unity builds compile a package's sources eight at a time as one translation unit, so that the
# heavy headers (the JSON library, fmt, Asio, GoogleTest) are parsed and their templates
# instantiated once per batch instead of once per file.
option(MAVREL_UNITY_BUILD "Compile sources in batches (the test build)" OFF)
# The batches are made by mavrel_batch_sources (cmake/MavrelTargets.cmake).

# Debug info: "full" (-g) or "lines" (-g1: functions and line tables, which is what sanitizer
# reports and back traces need, at a fraction of the compile time and disk).
set(MAVREL_DEBUG_INFO "full" CACHE STRING "Debug info of Debug builds: full or lines")
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND MAVREL_DEBUG_INFO STREQUAL "lines")
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()

# Warnings for the project's own code; third-party headers come in as SYSTEM includes.
set(MAVREL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(MAVREL_WERROR)
  list(APPEND MAVREL_WARNINGS -Werror)
endif()
# In a batch only the batch file is the "main file", so GCC takes every type of an anonymous
# namespace in the included sources for one of a header.
if(MAVREL_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MAVREL_WARNINGS -Wno-subobject-linkage)
endif()

# clang 16 implements what libstdc++ 12's <expected> needs but does not yet announce it. It also
# takes the constrained friend declaration of Beast's TLS teardown (Boost 1.81) for a second
# function beside its definition and calls them ambiguous; without Asio's concept checks of
# completion tokens, which only check at compile time, the two read the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  add_compile_definitions(BOOST_ASIO_DISABLE_CONCEPTS)
endif()
