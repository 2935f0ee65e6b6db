# Precompiled headers for the test build (MAVREL_PCH): two targets compile them once, one for the
# libraries and one with GoogleTest for the test programs, and every library and test program of
# the project takes its header from one of them (REUSE_FROM) instead of parsing the standard
# library, the JSON library and fmt again in each batch.
if(NOT MAVREL_PCH)
  return()
endif()

file(WRITE ${CMAKE_BINARY_DIR}/generated/precompiled_empty.cc "")
add_library(mavrel_pch_common OBJECT ${CMAKE_BINARY_DIR}/generated/precompiled_empty.cc)
target_include_directories(mavrel_pch_common PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(mavrel_pch_common PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(mavrel_pch_common PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled/common.h)

if(MAVREL_TESTS)
  add_library(mavrel_pch_tests OBJECT ${CMAKE_BINARY_DIR}/generated/precompiled_empty.cc)
  target_include_directories(mavrel_pch_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(mavrel_pch_tests PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock
                                                 GTest::gtest)
  target_precompile_headers(mavrel_pch_tests PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled/tests.h)
endif()
