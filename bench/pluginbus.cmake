# Plug-in bus: envelope round trips and latency over pipes beside a raw pipe ping-pong.
mavrel_bench(pluginbus_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pluginbus_bench.cc DEPS mavrel_pluginbus)
