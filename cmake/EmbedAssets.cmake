# Embeds every file of the built web interface into the executable.
#
# Included from a CMakeLists.txt, it defines brimvale_embed_assets(). Run as a
# script (cmake -P) at build time, it writes one C++ source: each file is
# pulled in by the assembler's .incbin (no hex dump through CMake, which is
# slow for megabytes) and listed in a table sorted by path that
# src/shell/assets.cpp searches.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- script mode: -DEMBED_DIR=<folder> -DEMBED_OUT=<file.cpp> ----------
  if(NOT EMBED_DIR OR NOT EMBED_OUT)
    message(FATAL_ERROR "EmbedAssets.cmake: EMBED_DIR and EMBED_OUT are required")
  endif()
  if(NOT IS_DIRECTORY "${EMBED_DIR}")
    message(FATAL_ERROR "EmbedAssets.cmake: interface folder ${EMBED_DIR} does not exist")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false FOLLOW_SYMLINKS RELATIVE "${EMBED_DIR}" "${EMBED_DIR}/*")
  # Byte order, the same order std::string_view comparison uses at run time.
  list(SORT files COMPARE STRING)

  set(asm "")
  set(decls "")
  set(rows "")
  set(index 0)
  foreach(rel IN LISTS files)
    if(rel MATCHES "[\r\n]" OR rel MATCHES [[\)BV"]])
      message(FATAL_ERROR "EmbedAssets.cmake: cannot embed a file named '${rel}'")
    endif()
    set(abs "${EMBED_DIR}/${rel}")
    # The assembler's string syntax: escape backslashes and quotes.
    string(REPLACE "\\" "\\\\" abs_escaped "${abs}")
    string(REPLACE "\"" "\\\"" abs_escaped "${abs_escaped}")
    set(sym "brimvale_embedded_${index}")
    string(APPEND asm
      ".balign 16\n"
      ".globl ${sym}\n.hidden ${sym}\n.type ${sym}, @object\n${sym}:\n"
      ".incbin \"${abs_escaped}\"\n"
      ".globl ${sym}_end\n.hidden ${sym}_end\n${sym}_end:\n"
      ".byte 0\n")
    string(APPEND decls
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${sym}[];\n"
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${sym}_end[];\n")
    string(APPEND rows "    {R\"BV(${rel})BV\", ${sym}, ${sym}_end},\n")
    math(EXPR index "${index} + 1")
  endforeach()

  set(out "// Generated at build time by cmake/EmbedAssets.cmake from\n// ${EMBED_DIR}. Do not edit.\n")
  string(APPEND out "#include \"shell/embedded_files.hpp\"\n\n")
  if(index GREATER 0)
    string(APPEND out
      "// Outside a function: the file contents go to a read-only data section.\n"
      "__asm__(R\"BVASM(\n.pushsection .rodata.brimvale_ui,\"a\",@progbits\n${asm}.popsection\n)BVASM\");\n\n"
      "${decls}\n"
      "namespace brimvale::shell::detail {\n\n"
      "namespace {\nconst EmbeddedFile kFiles[] = {\n${rows}};\n}  // namespace\n\n"
      "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n"
      "}  // namespace brimvale::shell::detail\n")
  else()
    string(APPEND out
      "namespace brimvale::shell::detail {\n\n"
      "std::span<const EmbeddedFile> embedded_files() { return {}; }\n\n"
      "}  // namespace brimvale::shell::detail\n")
  endif()
  # Always rewritten, even when the text is unchanged: the compiler must run
  # again because the .incbin'd files changed behind it.
  file(WRITE "${EMBED_OUT}" "${out}")
  return()
endif()

# ---- configure mode ----------------------------------------------------------
set(BRIMVALE_EMBED_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# brimvale_embed_assets(<target> DIR <folder> STAMP <file> [UI_TARGET <target>])
# Creates the static library <target> holding every file of <folder>. The
# source is generated again whenever <file> (touched by each interface build)
# changes; <UI_TARGET> is built first.
function(brimvale_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;STAMP;UI_TARGET" "" ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -DEMBED_DIR=${ARG_DIR} -DEMBED_OUT=${generated} -P ${BRIMVALE_EMBED_ASSETS_SCRIPT}
    DEPENDS ${ARG_STAMP} ${BRIMVALE_EMBED_ASSETS_SCRIPT}
    COMMENT "Embedding the web interface from ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${target} PRIVATE cxx_std_20)
  # A compiler cache hashes the source text, not the files that .incbin
  # pulls in, and would hand back a stale object.
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
  if(ARG_UI_TARGET)
    add_dependencies(${target} ${ARG_UI_TARGET})
  endif()
endfunction()
