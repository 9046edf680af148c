# The asset bundle of the application context: after the interface build,
# cmake/make_asset_bundle.mjs compresses every built file with brotli into a
# perfect-hash table, hashes the scripts for the content security policy and
# decodes the favicon into the default window icon. The generated source
# pulls the blobs in with the assembler's .incbin.

find_program(NODE_PROGRAM node REQUIRED)
set(BRIMVALE_ASSET_BUNDLE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/make_asset_bundle.mjs)

# brimvale_asset_bundle(<target> DIR <folder> STAMP <file> [UI_TARGET <target>])
# Creates the static library <target> holding the bundle of <folder>. It is
# generated again whenever <file> (touched by each interface build) changes;
# <UI_TARGET> is built first.
function(brimvale_asset_bundle target)
  cmake_parse_arguments(ARG "" "DIR;STAMP;UI_TARGET" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(generated ${out}/asset_bundle.cpp)
  add_custom_command(
    OUTPUT ${generated} ${out}/asset_bundle.bin ${out}/window_icon.rgba
    COMMAND ${NODE_PROGRAM} ${BRIMVALE_ASSET_BUNDLE_SCRIPT} ${ARG_DIR} ${out}
    DEPENDS ${ARG_STAMP} ${BRIMVALE_ASSET_BUNDLE_SCRIPT}
    COMMENT "Bundling the web interface from ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${target} PRIVATE cxx_std_20)
  # A compiler cache hashes the source text, not the files that .incbin
  # pulls in, and would hand back a stale object.
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
  # The object must be rebuilt when the blobs change under the same text.
  set_source_files_properties(${generated} PROPERTIES OBJECT_DEPENDS "${out}/asset_bundle.bin;${out}/window_icon.rgba")
  if(ARG_UI_TARGET)
    add_dependencies(${target} ${ARG_UI_TARGET})
  endif()
endfunction()
