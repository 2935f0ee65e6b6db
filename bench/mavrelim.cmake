# The MavrelIM plug-in against its fake service: inbound messages to Emit, node events to status.
if(TARGET mavrel_mavrelim AND TARGET mavrel_fakes_mavrelim)
  mavrel_bench(mavrelim_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mavrelim_bench.cc
    DEPS mavrel_mavrelim mavrel_fakes_mavrelim)
endif()
