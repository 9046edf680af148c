# The fuzz targets as tests: one test builds them with Debian's clang (in a
# build folder of their own, so the main build keeps its compiler and pace),
# then each target runs for a few seconds on its seed corpus. Without clang
# the tests are not registered.
find_program(BRIMVALE_FUZZ_CXX NAMES clang++-14 clang++)
if(BRIMVALE_FUZZ_CXX)
  set(BRIMVALE_FUZZ_SECONDS 3 CACHE STRING "Seconds each fuzz target runs in the test suite")
  set(_fuzz_build ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz.build
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/build_fuzz_targets.sh ${BRIMVALE_FUZZ_CXX} ${_fuzz_build})
  # The build runs three compilers at once (build_fuzz_targets.sh): it counts
  # as three processors, so a small machine does not run other suites beside it.
  set_tests_properties(fuzz.build PROPERTIES FIXTURES_SETUP fuzz_targets TIMEOUT 900 PROCESSORS 3)
  foreach(_target IN ITEMS fuzz_ggml_file_check fuzz_gguf_file_check fuzz_settings_reader fuzz_settings_file
                           fuzz_url_masking fuzz_ipc_intake fuzz_wav_reader)
    add_test(NAME fuzz.${_target}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_fuzz_target.sh ${_fuzz_build} ${_target} ${BRIMVALE_FUZZ_SECONDS})
    set_tests_properties(fuzz.${_target} PROPERTIES FIXTURES_REQUIRED fuzz_targets TIMEOUT 120)
  endforeach()
endif()
