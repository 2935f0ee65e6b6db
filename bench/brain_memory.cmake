# The memory a long run keeps: the resident size's growth per 10,000 nodes appended to a
# running main chain (compression on, the chain store on SQLite with the node cache).
mavrel_bench(brain_memory_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/brain_memory_bench.cc
  DEPS mavrel_brain mavrel_db_testing mavrel_context mavrel_tools fmt::fmt)
