# The GPU collector tests run against the fake CUPTI library (linked, so the
# collector's dlopen finds it already loaded). The test with the toolkit's
# own library links nothing.
if(QVPROF_HAVE_CUDA AND COMMAND qvp_use_fake_cupti)
  foreach(test cuda_collector_test cuda_collector_concurrency_test)
    if(TARGET ${test})
      qvp_use_fake_cupti(${test})
    endif()
  endforeach()
endif()
