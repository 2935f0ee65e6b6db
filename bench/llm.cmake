# Benchmarks of the LLM gateway: token counting and the tool-call parser.
mavrel_bench(llm_tokens_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/llm_tokens_bench.cc DEPS mavrel_llm)
mavrel_bench(llm_parser_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/llm_parser_bench.cc DEPS mavrel_llm)
