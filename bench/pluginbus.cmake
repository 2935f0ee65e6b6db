# Plug-in bus: envelope round trips and latency over pipes beside a raw pipe ping-pong.
mavrel_bench(pluginbus_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pluginbus_bench.cc DEPS mavrel_pluginbus)
# Plug-in host services: storage put+get beside bound SQL, a plug-in tool call through the
# registry beside a direct call on the same connection.
mavrel_bench(plugin_host_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_host_bench.cc
  DEPS mavrel_plugins mavrel_db mavrel_tools soci::core)
# A plug-in's system.log requests: the host's CPU per request past the peer's share of the log
# beside one granted.
mavrel_bench(plugin_log_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_log_bench.cc
  DEPS mavrel_plugins mavrel_pluginbus mavrel_spine mavrel_logging)
