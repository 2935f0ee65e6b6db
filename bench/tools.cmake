# Edit matching on 1 MB and 10 MB files beside string_view::find on the same bytes, and
# terminal capture on pipes and a pseudo-terminal beside a raw pipe read of the same bytes.
mavrel_bench(tools_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tools_bench.cc DEPS mavrel_tools)
