# What the LLM gateway adds to a model call (64 concurrent callers) and to each streamed chunk,
# beside direct calls of the same adapter on the same fake model server, with the settings
# manager on the same SQLite database as the gateway.
if(TARGET mavrel_llm_gateway AND TARGET mavrel_fakes)
  mavrel_bench(gateway_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_bench.cc
    DEPS mavrel_llm_gateway mavrel_config mavrel_secret mavrel_fakes fmt::fmt)
endif()
