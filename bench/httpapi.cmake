# Ingest requests per second through the HTTP API plug-in on 127.0.0.1, with a main handler that
# appends each message to a chain on SQLite, beside the same server's health route (no work).
if(TARGET mavrel_httpapi AND TARGET mavrel_context)
  mavrel_bench(httpapi_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/httpapi_bench.cc
    DEPS mavrel_httpapi mavrel_plugins mavrel_context mavrel_secret fmt::fmt)
endif()
