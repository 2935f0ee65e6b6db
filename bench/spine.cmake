# Event bus: publish-to-dispatch rate beside a plain mutex+condvar queue.
mavrel_bench(spine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spine_bench.cc DEPS mavrel_spine)
