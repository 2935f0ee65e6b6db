# The control API's two heavy reads on a SQLite file, served in process: the enriched chain page
# over 200 chains beside the plain chain list, and the whole cognition graph over 50,000 nodes
# and 100,000 edges beside the bare read of the same columns.
if(TARGET mavrel_api_handlers)
  mavrel_bench(api_reads_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_reads_bench.cc
    DEPS mavrel_api_handlers mavrel_context mavrel_memory mavrel_brain mavrel_spine fmt::fmt)
endif()
