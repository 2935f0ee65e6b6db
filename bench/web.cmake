# The fetch tool: HTML extraction of a 5 MB page beside a copy of the same bytes, and a local
# fetch of a 1 MB page beside a bare GET of it through the same client, on the fake web site.
if(TARGET mavrel_tools AND TARGET mavrel_fakes_web)
  mavrel_bench(web_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_bench.cc
    DEPS mavrel_tools mavrel_fakes_web fmt::fmt)
endif()
