# MCP: an echo on server-everything through the adapter and the tool registry beside the same
# exchange written straight to the server's pipe in the same run (median added time).
mavrel_bench(mcp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_bench.cc DEPS mavrel_mcpadapter mavrel_tools)
if(TARGET mcp_bench)
  target_compile_definitions(mcp_bench PRIVATE MAVREL_MCP_PEERS="${CMAKE_SOURCE_DIR}/tests/mcp/node_modules")
endif()

# MCP: the client's CPU while a server floods notifications for 10 s, beside the server's own.
mavrel_bench(mcp_flood_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_flood_bench.cc
  DEPS mavrel_mcpadapter mavrel_tools fmt::fmt)
# MCP: a brain request's size with 5,000 MCP tools registered, as a ratio of a 128k window.
mavrel_bench(mcp_window_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_window_bench.cc
  DEPS mavrel_brain mavrel_mcpadapter mavrel_context mavrel_tools fmt::fmt)
foreach(t IN ITEMS mcp_flood_bench mcp_window_bench)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE MAVREL_MCP_TESTDATA="${CMAKE_SOURCE_DIR}/src/mcpadapter/testdata")
  endif()
endforeach()
