# Cached settings reads (goal: under 200 ns), beside a hash-map lookup of the same key.
mavrel_bench(settings_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_bench.cc DEPS mavrel_config mavrel_secret)
