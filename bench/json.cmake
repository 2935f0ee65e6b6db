# JSON writer throughput against nlohmann's own dump().
mavrel_bench(json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cc DEPS mavrel_base)
