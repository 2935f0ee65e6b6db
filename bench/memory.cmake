# Memory: BeforeThink over 10k memories and 10k nodes beside its searches and embedding calls
# alone (goal ratio >= 0.67), the cognition walk at depths 2 and 5 on a 10k-node graph (goal
# < 5 ms at depth 2), and the recall summary document at the 120,000-character budget beside
# re-serialising per entry (goal ratio >= 20).
if(TARGET mavrel_memory)
  mavrel_bench(memory_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/memory_bench.cc
    DEPS mavrel_memory mavrel_config mavrel_secret mavrel_db)
endif()
