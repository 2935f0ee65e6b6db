# What the LLM gateway adds to a model call (64 concurrent callers) and to each streamed chunk,
# beside direct calls of the same adapter on the same fake model server, with the settings
# manager on the same SQLite database as the gateway.
if(TARGET mavrel_llm_gateway AND TARGET mavrel_fakes)
  mavrel_bench(gateway_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_bench.cc
    DEPS mavrel_llm_gateway mavrel_config mavrel_secret mavrel_fakes fmt::fmt PkgConfig::RE2)
endif()
# The p99 of 64 concurrent gateway calls while the channel list runs in a loop over 100
# channels and 100,000 call-log rows, beside the same calls alone.
if(TARGET mavrel_llm_gateway)
  mavrel_bench(gateway_control_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_control_bench.cc
    DEPS mavrel_llm_gateway mavrel_config mavrel_secret mavrel_db mavrel_fakes fmt::fmt)
endif()
