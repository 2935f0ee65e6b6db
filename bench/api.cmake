# The control API: wrk on /api/health against a bare base-layer server of the same build, and
# the /ws/brain fan-out with one stalled client (wrk: Debian package "wrk").
if(TARGET mavrel_app AND TARGET mavrel_api_handlers)
  mavrel_bench(api_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_bench.cc
    DEPS mavrel_app mavrel_api_handlers mavrel_spine mavrel_logging fmt::fmt)
endif()
