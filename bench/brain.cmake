# The brain's own cost: time from an ingested perception to the model request, and a think step
# without the model (prompt, node read, context build, thinking node) at 1,000 and 10,000
# visible nodes, over the chain store on SQLite.
mavrel_bench(brain_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/brain_bench.cc
  DEPS mavrel_brain mavrel_config mavrel_db_testing mavrel_context mavrel_tools fmt::fmt)
