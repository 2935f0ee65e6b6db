# Rendering plus token estimate of a 10,000-node chain: a full render of every node beside a
# build after one new node with the per-node renderings and counts cached.
if(TARGET mavrel_context)
  mavrel_bench(context_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/context_bench.cc
    DEPS mavrel_context fmt::fmt)
endif()
