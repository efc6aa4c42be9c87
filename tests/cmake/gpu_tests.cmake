# The GPU collector tests that include the fake CUPTI's headers link it
# (fake_cupti.cmake). The program with the toolkit's own library links
# nothing, and also runs itself against the "library missing" and "symbol
# missing" variants of the fake.
if(QVPROF_HAVE_CUDA AND TARGET cuda_real_cupti_test AND TARGET qvp_fake_cupti_nosym)
  add_dependencies(cuda_real_cupti_test qvp_fake_cupti_nosym)
  target_compile_definitions(cuda_real_cupti_test PRIVATE
    QVP_FAKE_CUPTI_NOSYM_DIR="${QVP_FAKE_CUPTI_DIR}/nosym"
    QVP_FAKE_CUPTI_MISSING_DIR="${QVP_FAKE_CUPTI_DIR}/missing")
endif()

# The fork-order test loads the fake by path after the profiler exists, as a
# library loaded late would be: it links nothing of it.
if(QVPROF_HAVE_CUDA AND TARGET profiler_fork_order_concurrency_test AND TARGET qvp_fake_cupti)
  add_dependencies(profiler_fork_order_concurrency_test qvp_fake_cupti)
  target_compile_definitions(profiler_fork_order_concurrency_test PRIVATE
    QVP_FAKE_CUPTI_LIB_DIR="${QVP_FAKE_CUPTI_DIR}/lib")
endif()
