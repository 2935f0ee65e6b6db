# Node appends per second on one chain over SQLite in WAL mode, beside raw SQLite inserts of the
# same rows (one transaction each).
if(TARGET mavrel_context)
  mavrel_bench(chain_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chain_bench.cc
    DEPS mavrel_context SQLite::SQLite3 fmt::fmt)
endif()
