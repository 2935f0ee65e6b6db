# The vector-database store's compensation sync of 10,000 rows against the fake server, beside
# a plain libcurl loop posting the same bodies (goal ratio >= 0.8).
if(TARGET mavrel_memory_vectorstore AND TARGET mavrel_fakes_milvus)
  mavrel_bench(milvus_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/milvus_bench.cc
    DEPS mavrel_memory_vectorstore mavrel_fakes_milvus mavrel_db CURL::libcurl)
endif()
