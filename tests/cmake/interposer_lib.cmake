# A library defining the names the module exports or uses internally for its
# instrumentation table and fork handling, preloaded by the Python tests to
# check that the module binds them to its own definitions. It lands beside
# the instrumented fixture libraries.
add_library(qvp_interposer SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/interposer_lib.cc)
target_include_directories(qvp_interposer PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(qvp_interposer PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fixture_libs)
