# Applications: the local ranking of a catalogue of 1,000 applications per query, and a tool
# call through CallApplicationTool beside a direct call on the same instance connection.
mavrel_bench(applications_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/applications_bench.cc
  DEPS mavrel_applications mavrel_db mavrel_tools mavrel_fake_applications)
