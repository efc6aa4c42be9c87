# The fake CUPTI for the GPU tests: a shared library with the SONAME
# libcupti.so.13, built against the toolkit's CUPTI headers (never linking
# the real libcupti or libcuda), and the "library missing" variants:
#   ${QVP_FAKE_CUPTI_DIR}/lib/      libcupti.so.13 (+ libcupti.so): the fake
#   ${QVP_FAKE_CUPTI_DIR}/nosym/    libcupti.so.13 (+ libcupti.so): the fake
#                                   without cuptiActivityGetNextRecord
#   ${QVP_FAKE_CUPTI_DIR}/missing/  libcupti.so.13 and libcupti.so: files
#                                   that are no library (dlopen fails)
# Test programs of tests/cpp that include a header of tests/fake_cupti/ are
# linked with the fake automatically; others (benchmarks, drivers) call
# qvp_use_fake_cupti(<target>), which links a program with the fake (found
# through the build rpath, so the product's dlopen finds it already loaded)
# and gives it the CUDA include directories and the definitions
# QVP_HAVE_FAKE_CUPTI=1, QVP_FAKE_CUPTI_LIB_DIR, QVP_FAKE_CUPTI_NOSYM_DIR,
# QVP_FAKE_CUPTI_MISSING_DIR and QVP_CUDA_LIB_DIR (the real library's
# directory, for tests that run a program against it).
# Without the CUDA toolkit this file defines no target and
# qvp_use_fake_cupti does nothing. Other test cmake files may include this
# one first to use the function.
include_guard(GLOBAL)

find_package(CUDAToolkit QUIET)

function(qvp_use_fake_cupti target)
  if(NOT TARGET qvp_fake_cupti)
    return()
  endif()
  target_link_libraries(${target} PRIVATE qvp_fake_cupti)
  # The programs reach the fake only through dlopen/dlsym: keep it needed.
  target_link_options(${target} PRIVATE LINKER:--no-as-needed)
  target_include_directories(${target} SYSTEM PRIVATE ${CUDAToolkit_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE
    QVP_HAVE_FAKE_CUPTI=1
    QVP_FAKE_CUPTI_LIB_DIR="${QVP_FAKE_CUPTI_DIR}/lib"
    QVP_FAKE_CUPTI_NOSYM_DIR="${QVP_FAKE_CUPTI_DIR}/nosym"
    QVP_FAKE_CUPTI_MISSING_DIR="${QVP_FAKE_CUPTI_DIR}/missing"
    QVP_CUDA_LIB_DIR="${CUDAToolkit_LIBRARY_DIR}")
  add_dependencies(${target} qvp_fake_cupti_nosym)
endfunction()

if(NOT CUDAToolkit_FOUND)
  return()
endif()

set(QVP_FAKE_CUPTI_DIR ${CMAKE_BINARY_DIR}/tests/fake_cupti)
file(GLOB QVP_FAKE_CUPTI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fake_cupti/*.cc)

function(qvp_fake_cupti_library name dir)
  add_library(${name} SHARED ${QVP_FAKE_CUPTI_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${CUDAToolkit_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE Threads::Threads)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME cupti
    VERSION 13
    SOVERSION 13
    LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()

qvp_fake_cupti_library(qvp_fake_cupti ${QVP_FAKE_CUPTI_DIR}/lib)
qvp_fake_cupti_library(qvp_fake_cupti_nosym ${QVP_FAKE_CUPTI_DIR}/nosym)
target_compile_definitions(qvp_fake_cupti_nosym PRIVATE FAKE_CUPTI_WITHOUT_GET_NEXT_RECORD)

file(MAKE_DIRECTORY ${QVP_FAKE_CUPTI_DIR}/missing)
file(WRITE ${QVP_FAKE_CUPTI_DIR}/missing/libcupti.so.13 "not a shared library\n")
file(WRITE ${QVP_FAKE_CUPTI_DIR}/missing/libcupti.so "not a shared library\n")

# Every test program whose source includes a header of tests/fake_cupti/
# links the fake. Those sources are configure dependencies, so adding the
# include to an existing test takes effect at the next build.
file(GLOB QVP_FAKE_CUPTI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/*_test.cc)
foreach(src ${QVP_FAKE_CUPTI_TEST_SOURCES})
  get_filename_component(test ${src} NAME_WE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(STRINGS ${src} uses_fake REGEX "#include \"tests/fake_cupti/")
  if(uses_fake AND TARGET ${test})
    qvp_use_fake_cupti(${test})
  endif()
endforeach()
