# The runtime's start: the built executable from spawn to "app.started" on a fresh SQLite
# database beside the same executable answering -h, and its resident memory once idle.
if(TARGET mavrel)
  mavrel_bench(app_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cc DEPS mavrel_base fmt::fmt)
  if(TARGET app_bench)
    target_compile_definitions(app_bench PRIVATE "MAVREL_BINARY=\"$<TARGET_FILE:mavrel>\"")
    add_dependencies(app_bench mavrel)
  endif()
endif()
