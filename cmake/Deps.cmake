# Native libraries and data files that scripts/setup builds and installs into
# one prefix (.deps/prefix, a link to .deps/prefix-<key>/):
#   bv::ggml          ggml static libraries (CPU backend), threads, libm, libdl
#   bv::llama         llama.cpp, static, over bv::ggml
#   bv::whisper       whisper.cpp 1.9.3, static, over the same bv::ggml
#   bv::onnxruntime   ONNX Runtime, shared; executables in the build tree find
#                     it through their build RPATH. Headers: <onnxruntime_cxx_api.h>
# and the cache variables BRIMVALE_SILERO_VAD_MODEL (Silero VAD v5 ONNX model)
# and BRIMVALE_JFK_WAV (the 11 s, 352,078-byte English benchmark clip).
#
# Include after project(). Configuring fails with a pointer to scripts/setup
# when the prefix is absent or incomplete.

get_filename_component(_bv_default_prefix "${CMAKE_CURRENT_LIST_DIR}/../.deps/prefix" ABSOLUTE)
set(BRIMVALE_DEPS_PREFIX "${_bv_default_prefix}" CACHE PATH
  "Prefix holding the native dependencies built by scripts/setup")

set(_bv_prefix "${BRIMVALE_DEPS_PREFIX}")
set(_bv_required
  lib/libggml.a
  lib/libggml-cpu.a
  lib/libggml-base.a
  lib/libllama.a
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

# The link order the static libraries need (each after its users) follows from
# the INTERFACE_LINK_LIBRARIES chain: ggml -> ggml-cpu -> ggml-base -> system.
if(NOT TARGET bv::ggml)
  add_library(bv::ggml-base STATIC IMPORTED GLOBAL)
  set_target_properties(bv::ggml-base PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libggml-base.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")

  add_library(bv::ggml-cpu STATIC IMPORTED GLOBAL)
  set_target_properties(bv::ggml-cpu PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libggml-cpu.a"
    INTERFACE_LINK_LIBRARIES "bv::ggml-base")

  add_library(bv::ggml STATIC IMPORTED GLOBAL)
  set_target_properties(bv::ggml PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libggml.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "bv::ggml-cpu;bv::ggml-base;${CMAKE_DL_LIBS}")

  add_library(bv::llama STATIC IMPORTED GLOBAL)
  set_target_properties(bv::llama PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libllama.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "bv::ggml;Threads::Threads")

  add_library(bv::whisper STATIC IMPORTED GLOBAL)
  set_target_properties(bv::whisper PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libwhisper.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include"
    INTERFACE_LINK_LIBRARIES "bv::ggml;Threads::Threads")

  # Linked through the SONAME file (libonnxruntime.so.1): CMake then puts
  # ${prefix}/lib into the build RPATH of every executable that links it.
  add_library(bv::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(bv::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${_bv_prefix}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${_bv_prefix}/include/onnxruntime")
endif()

set(BRIMVALE_DEPS_LIB_DIR "${_bv_prefix}/lib" CACHE INTERNAL
  "Folder holding libonnxruntime.so.1, for install rules and launch scripts")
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
unset(_bv_missing)
unset(_bv_missing_text)
unset(_bv_file)
