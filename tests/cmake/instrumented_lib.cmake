# Instrumented fixture libraries for the profiler-core tests: one exporting
# both table entry points, one exporting only QVPI_update_functable, one only
# QVPI_get_default_functable, and one that depends on the first and exports
# neither. They land in tests/fixture_libs, which the tests find through
# QVP_FIXTURE_LIB_DIR.
set(QVP_FIXTURE_LIB_DIR ${CMAKE_BINARY_DIR}/tests/fixture_libs)

function(qvp_instrumented_library name)
  add_library(${name} SHARED ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE Threads::Threads)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QVP_FIXTURE_LIB_DIR})
endfunction()

set(QVP_INSTRUMENTED_SRC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/instrumented_lib.cc)
qvp_instrumented_library(qvp_instrumented ${QVP_INSTRUMENTED_SRC})
target_compile_definitions(qvp_instrumented PRIVATE QVPI_EXPORT_UPDATE QVPI_EXPORT_DEFAULT)
qvp_instrumented_library(qvp_instrumented_update_only ${QVP_INSTRUMENTED_SRC})
target_compile_definitions(qvp_instrumented_update_only PRIVATE QVPI_EXPORT_UPDATE)
qvp_instrumented_library(qvp_instrumented_default_only ${QVP_INSTRUMENTED_SRC})
target_compile_definitions(qvp_instrumented_default_only PRIVATE QVPI_EXPORT_DEFAULT)
qvp_instrumented_library(qvp_instrumented_dep ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/instrumented_dep_lib.cc)
target_link_libraries(qvp_instrumented_dep PRIVATE qvp_instrumented)

# The profiler-core tests load these libraries.
foreach(test profiler_hooks_test profiler_exit_test)
  if(TARGET ${test})
    add_dependencies(${test} qvp_instrumented qvp_instrumented_update_only
                     qvp_instrumented_default_only qvp_instrumented_dep)
    target_compile_definitions(${test} PRIVATE QVP_FIXTURE_LIB_DIR="${QVP_FIXTURE_LIB_DIR}")
  endif()
endforeach()

# A library that holds its own lock across fork (registered at load, or
# lazily when the test asks), for the fork protocol tests.
set(QVP_FORKLOCK_SRC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/forklock_lib.cc)
qvp_instrumented_library(qvp_forklock ${QVP_FORKLOCK_SRC})
qvp_instrumented_library(qvp_forklock_lazy ${QVP_FORKLOCK_SRC})
target_compile_definitions(qvp_forklock_lazy PRIVATE FORKLOCK_LAZY)
foreach(test profiler_fork_protocol_concurrency_test)
  if(TARGET ${test})
    add_dependencies(${test} qvp_forklock qvp_forklock_lazy qvp_instrumented)
    target_compile_definitions(${test} PRIVATE QVP_FIXTURE_LIB_DIR="${QVP_FIXTURE_LIB_DIR}")
  endif()
endforeach()
