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

# The program with the toolkit's own library also runs itself against the
# "library missing" and "symbol missing" variants of the fake.
if(QVPROF_HAVE_CUDA AND TARGET cuda_real_cupti_test AND TARGET qvp_fake_cupti_nosym)
  add_dependencies(cuda_real_cupti_test qvp_fake_cupti_nosym)
  target_compile_definitions(cuda_real_cupti_test PRIVATE
    QVP_FAKE_CUPTI_NOSYM_DIR="${QVP_FAKE_CUPTI_DIR}/nosym"
    QVP_FAKE_CUPTI_MISSING_DIR="${QVP_FAKE_CUPTI_DIR}/missing")
endif()
