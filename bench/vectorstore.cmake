# The in-process vector store: exact search of 10k and 100k vectors of 1536 dimensions beside a
# plain scan and the memory-bandwidth bound, search p99 while the snapshot is rewritten, and a
# snapshot write beside a raw write and fsync of as many bytes.
if(TARGET mavrel_memory_vectorstore)
  mavrel_bench(vectorstore_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vectorstore_bench.cc
    DEPS mavrel_memory_vectorstore)
endif()
