# Native libraries and data files that scripts/setup builds and installs into
# one prefix (.deps/prefix, a link to .deps/prefix-<key>/):
#   bv::ggml          ggml, shared: libggml-base.so and the backend registry;
#                     the backends (Vulkan, one CPU backend per x86-64 level)
#                     are loaded at run time from the same folder
#   bv::llama         llama.cpp, shared, over bv::ggml
#   bv::whisper       whisper.cpp 1.9.3, static, over the same bv::ggml
#   bv::onnxruntime   ONNX Runtime, shared. Headers: <onnxruntime_cxx_api.h>
#   bv::onnxruntime-api  ONNX Runtime's headers alone, for code that opens the
#                     library at run time (BRIMVALE_ONNXRUNTIME_LIBRARY names
#                     it; the C++ API is built with ORT_API_MANUAL_INIT)
#   bv::llama-api     llama.cpp's headers alone, the same way
#                     (BRIMVALE_LLAMA_LIBRARY)
# Executables in the build tree find the shared libraries through their build
# RPATH (${prefix}/lib).
# and the cache variables BRIMVALE_SILERO_VAD_MODEL (Silero VAD v5 ONNX model)
# and BRIMVALE_JFK_WAV (the 11 s, 352,078-byte English benchmark clip).
#
# Include after project(). Configuring fails with a pointer to scripts/setup
# when the prefix is absent or incomplete.

get_filename_component(_bv_default_prefix "${CMAKE_CURRENT_LIST_DIR}/../.deps/prefix" ABSOLUTE)
set(BRIMVALE_DEPS_PREFIX "${_bv_default_prefix}" CACHE PATH
  "Prefix holding the native dependencies built by scripts/setup")

set(_bv_prefix "${BRIMVALE_DEPS_PREFIX}")
# The backend registry and llama carry their release in the file name.
set(_bv_ggml_registry libggml.vulkan.v0.4.0.so)
set(_bv_llama libllama.vulkan.v0.4.0.so)
set(_bv_required
  lib/libggml-base.so
  lib/${_bv_ggml_registry}
  lib/libggml-vulkan.so
  lib/libggml-cpu-x64.so
  lib/${_bv_llama}
  lib/libwhisper.a
  lib/libonnxruntime.so.1
  include/ggml.h
  include/llama.h
  include/whisper.h
  include/onnxruntime/onnxruntime_cxx_api.h
  share/brimvale/silero_vad.onnx
  share/brimvale/jfk.wav
)
if(NOT IS_DIRECTORY "${_bv_prefix}")
  message(FATAL_ERROR "No native dependencies at ${_bv_prefix}.\nRun ./scripts/setup first.")
endif()
set(_bv_missing "")
foreach(_bv_file IN LISTS _bv_required)
  if(NOT EXISTS "${_bv_prefix}/${_bv_file}")
    list(APPEND _bv_missing "${_bv_file}")
  endif()
endforeach()
if(_bv_missing)
  list(JOIN _bv_missing ", " _bv_missing_text)
  message(FATAL_ERROR
    "Native dependencies not found in ${_bv_prefix} (missing: ${_bv_missing_text}).\n"
    "Run ./scripts/setup first.")
endif()

find_package(Threads REQUIRED)

# Shared libraries are linked through their SONAME file: CMake then puts
# ${prefix}/lib into the build RPATH of every executable that links them.
if(NOT TARGET bv::ggml)
  add_library(bv::ggml-base SHARED IMPORTED GLOBAL)
  set_target_properties(bv::ggml-base PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libggml-base.so"
    IMPORTED_SONAME "libggml-base.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include")

  add_library(bv::ggml SHARED IMPORTED GLOBAL)
  set_target_properties(bv::ggml PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/${_bv_ggml_registry}"
    IMPORTED_SONAME "${_bv_ggml_registry}"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "bv::ggml-base;Threads::Threads")

  add_library(bv::llama SHARED IMPORTED GLOBAL)
  set_target_properties(bv::llama PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/${_bv_llama}"
    IMPORTED_SONAME "${_bv_llama}"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "bv::ggml")

  add_library(bv::whisper STATIC IMPORTED GLOBAL)
  set_target_properties(bv::whisper PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libwhisper.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "bv::ggml;Threads::Threads")

  add_library(bv::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(bv::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include/onnxruntime")

  # The program opens ONNX Runtime and llama.cpp when a model first needs
  # them, so a start without a model maps neither; they are found the way
  # the linked libraries are (the build RPATH holds ${prefix}/lib, where ggml
  # is linked from).
  add_library(bv::onnxruntime-api INTERFACE IMPORTED GLOBAL)
  set_target_properties(bv::onnxruntime-api PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include/onnxruntime"
    INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT;BRIMVALE_ONNXRUNTIME_LIBRARY=\"libonnxruntime.so.1\"")

  add_library(bv::llama-api INTERFACE IMPORTED GLOBAL)
  set_target_properties(bv::llama-api PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "BRIMVALE_LLAMA_LIBRARY=\"${_bv_llama}\""
    INTERFACE_LINK_LIBRARIES "bv::ggml")
endif()

set(BRIMVALE_DEPS_LIB_DIR "${_bv_prefix}/lib" CACHE INTERNAL
  "Folder holding the shared libraries and ggml's backends, for install rules and launch scripts")
set(BRIMVALE_SILERO_VAD_MODEL "${_bv_prefix}/share/brimvale/silero_vad.onnx" CACHE INTERNAL
  "Silero VAD v5 ONNX model")
set(BRIMVALE_JFK_WAV "${_bv_prefix}/share/brimvale/jfk.wav" CACHE INTERNAL
  "11 s English clip, 16 kHz mono 16-bit, used by the benchmarks")

# A new set-up (other pins, compiler or build scripts) swaps the prefix link;
# reconfigure then so nothing keeps a stale path.
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_bv_prefix}/.complete")

unset(_bv_default_prefix)
unset(_bv_prefix)
unset(_bv_required)
unset(_bv_ggml_registry)
unset(_bv_llama)
unset(_bv_missing)
unset(_bv_missing_text)
unset(_bv_file)
