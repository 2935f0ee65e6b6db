# The brain with many chains: the main chain's perception-to-request latency while 100 child
# chains think beside it (against the same run without children), their think steps per
# second, and InspectChains over 1,000 chains, over the chain store on SQLite.
mavrel_bench(brain_chains_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/brain_chains_bench.cc
  DEPS mavrel_brain mavrel_db_testing mavrel_context mavrel_tools fmt::fmt)
