# The CPU-sampling tests' workload: a shared library with frame pointers,
# loaded with dlopen so that its addresses resolve by symbol and its mapping
# shows up after a capture started.
add_library(qvp_perf_workload SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/perf_workload.cc)
target_compile_options(qvp_perf_workload PRIVATE -O1 -fno-omit-frame-pointer
                       -fno-optimize-sibling-calls -fno-inline)
set_target_properties(qvp_perf_workload PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/tests/fixture_libs)

file(GLOB QVP_PERF_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cpp/perf_*_test.cc)
foreach(src ${QVP_PERF_TESTS})
  get_filename_component(test ${src} NAME_WE)
  if(TARGET ${test})
    add_dependencies(${test} qvp_perf_workload)
    target_compile_options(${test} PRIVATE -fno-omit-frame-pointer)
    target_compile_definitions(${test} PRIVATE
      QVP_PERF_WORKLOAD="$<TARGET_FILE:qvp_perf_workload>")
  endif()
endforeach()
