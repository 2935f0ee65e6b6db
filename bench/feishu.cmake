# Long-connection events through decode, intake and acknowledgement.
if(TARGET mavrel_feishu AND TARGET mavrel_fakes_feishu)
  mavrel_bench(feishu_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/feishu_bench.cc
               DEPS mavrel_feishu mavrel_fakes_feishu)
endif()
