# MCP: an echo on server-everything through the adapter and the tool registry beside the same
# exchange written straight to the server's pipe in the same run (median added time).
mavrel_bench(mcp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_bench.cc DEPS mavrel_mcpadapter mavrel_tools)
if(TARGET mcp_bench)
  target_compile_definitions(mcp_bench PRIVATE MAVREL_MCP_PEERS="${CMAKE_SOURCE_DIR}/tests/mcp/node_modules")
endif()
