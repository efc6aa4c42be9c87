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
