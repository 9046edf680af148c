# The program opens ONNX Runtime, llama.cpp and the Vulkan loader when a model
# or a GPU list first needs them; linking any of them again would map it (and
# relocate it) at every start. Fails when the executable names one of them
# as a needed library.
#   cmake -DREADELF=<readelf> -DEXE=<brimvale> -P check_deferred_libraries.cmake
execute_process(COMMAND "${READELF}" --dynamic "${EXE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} could not read ${EXE}")
endif()
foreach(library libonnxruntime libllama libvulkan)
  if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${library}[^]]*\\]")
    message(FATAL_ERROR "${EXE} is linked against ${library}: it must open it on first use")
  endif()
endforeach()
