# What `cmake --install` puts into the prefix (/usr/local unless told), and
# the Debian package built from the same rules (`cmake --build build --target
# package`, installed under /usr):
#   bin/brimvale                      the executable (the web interface is
#                                     embedded in it), run-time search path
#                                     $ORIGIN/../lib/brimvale
#   lib/brimvale/                     the shared libraries of .deps/prefix/lib
#                                     (ggml with its backends, llama.cpp,
#                                     ONNX Runtime), found only by this program
#   share/brimvale/                   the resources (settings defaults and
#                                     schema, logging colours, data/, the
#                                     voice-activity model, the licences)
#   share/applications/brimvale.desktop, share/icons/hicolor/*/apps/brimvale.*,
#   share/metainfo/<id>.metainfo.xml  the menu entry, icons and AppStream data
#   share/doc/brimvale/               copyright (the licences of what the
#                                     installation holds) and changelog.gz
#   share/lintian/overrides/brimvale  lintian findings accepted, with reasons
# The program finds its resources through ../share/brimvale from its own
# folder (src/resource_path.hpp), so the installed copy needs nothing of the
# source or build tree.

set(BRIMVALE_APP_ID "app.brimvale.Brimvale" CACHE INTERNAL "AppStream component id")
set(BRIMVALE_PRIVATE_LIB_DIR "lib/brimvale")
set(BRIMVALE_SHARE_DIR "share/brimvale")
set(_bv_packaging "${PROJECT_SOURCE_DIR}/packaging/linux")
set(CPACK_PACKAGE_CONTACT "Brimvale <packages@brimvale.app>")

# Every element of a run-time search path is a place the dynamic loader
# tries: the executable in the build tree searches the dependency prefix
# alone, the installed one its private library folder alone. CMake's own
# install-time rewrite needs the build path padded with a trailing empty
# element (the working folder, to the loader), so the build tree's executable
# is linked with its final search path and the installed copy's is set by
# patchelf.
find_program(BRIMVALE_PATCHELF patchelf REQUIRED)
set_target_properties(brimvale PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "${BRIMVALE_DEPS_LIB_DIR}")
install(TARGETS brimvale RUNTIME DESTINATION bin)
install(CODE "execute_process(COMMAND \"${BRIMVALE_PATCHELF}\" --set-rpath \"\$ORIGIN/../${BRIMVALE_PRIVATE_LIB_DIR}\"
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/brimvale\" COMMAND_ERROR_IS_FATAL ANY)")

# Every shared library and backend of the dependency prefix; the link-time
# name libonnxruntime.so is not needed at run time. scripts/setup has already
# limited their search paths to their own folder. A stripped installation
# (`cmake --install --strip`, the Debian package) strips them like the
# executable.
file(GLOB _bv_private_libs "${BRIMVALE_DEPS_LIB_DIR}/*.so" "${BRIMVALE_DEPS_LIB_DIR}/*.so.*")
list(FILTER _bv_private_libs EXCLUDE REGEX "/libonnxruntime\\.so$")
install(FILES ${_bv_private_libs} DESTINATION ${BRIMVALE_PRIVATE_LIB_DIR})
set(_bv_strip_libs "")
foreach(_bv_lib IN LISTS _bv_private_libs)
  get_filename_component(_bv_lib "${_bv_lib}" NAME)
  string(APPEND _bv_strip_libs "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRIMVALE_PRIVATE_LIB_DIR}/${_bv_lib}\" COMMAND_ERROR_IS_FATAL ANY)")
endforeach()
install(CODE "if(CMAKE_INSTALL_DO_STRIP)${_bv_strip_libs}\nendif()")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/" DESTINATION ${BRIMVALE_SHARE_DIR})
install(FILES "${BRIMVALE_SILERO_VAD_MODEL}" DESTINATION ${BRIMVALE_SHARE_DIR}/models/sherpa)
install(FILES "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/THIRD_PARTY_LICENSES.md" DESTINATION ${BRIMVALE_SHARE_DIR})

install(FILES "${_bv_packaging}/brimvale.desktop" DESTINATION share/applications)
install(DIRECTORY "${_bv_packaging}/icons/" DESTINATION share/icons)
install(FILES "${PROJECT_SOURCE_DIR}/ui/art/icon.svg" DESTINATION share/icons/hicolor/scalable/apps
        RENAME brimvale.svg)

# The release notes that About's "What's New" shows are the one record of
# releases: the metainfo's release and the Debian changelog take this
# version's date and notes from them.
set(_bv_release_notes "${PROJECT_SOURCE_DIR}/ui/src/assets/RELEASE_NOTES.md")
file(STRINGS "${_bv_release_notes}" _bv_release_heading
  REGEX "^## \\[${PROJECT_VERSION}\\] [^0-9]+[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" LIMIT_COUNT 1)
if(NOT _bv_release_heading MATCHES "([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
  message(FATAL_ERROR "${_bv_release_notes} has no release ${PROJECT_VERSION} (a line '## [${PROJECT_VERSION}] - YYYY-MM-DD')")
endif()
set(BRIMVALE_RELEASE_DATE "${CMAKE_MATCH_1}")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_bv_release_notes}")
configure_file("${_bv_packaging}/${BRIMVALE_APP_ID}.metainfo.xml.in"
  "${PROJECT_BINARY_DIR}/packaging/${BRIMVALE_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/${BRIMVALE_APP_ID}.metainfo.xml" DESTINATION share/metainfo)

# Debian's copyright file (the licences the installation ships) and the
# changelog, in the package's documentation folder.
set(_bv_doc_dir "${PROJECT_BINARY_DIR}/packaging/doc")
set(_bv_licences "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/THIRD_PARTY_LICENSES.md")
add_custom_command(
  OUTPUT "${_bv_doc_dir}/copyright" "${_bv_doc_dir}/changelog.gz"
  COMMAND ${BRIMVALE_BUILD_PYTHON3} "${PROJECT_SOURCE_DIR}/cmake/debian_docs.py" "${_bv_release_notes}"
          "${_bv_licences}" "${PROJECT_VERSION}" "${CPACK_PACKAGE_CONTACT}" "${_bv_doc_dir}"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/debian_docs.py" "${_bv_release_notes}" "${_bv_licences}"
  COMMENT "Writing the package's copyright and changelog"
  VERBATIM)
add_custom_target(brimvale_debian_docs ALL DEPENDS "${_bv_doc_dir}/copyright" "${_bv_doc_dir}/changelog.gz")
add_dependencies(brimvale_debian_docs brimvale_licenses)
install(FILES "${_bv_doc_dir}/copyright" "${_bv_doc_dir}/changelog.gz" DESTINATION share/doc/brimvale)
# What lintian is told to accept in the package, each with its reason.
install(FILES "${_bv_packaging}/lintian-overrides" DESTINATION share/lintian/overrides RENAME brimvale)

# The Debian package's Depends: the run-time part of the Debian package list,
# from its marker line to the end of the file.
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/deps/debian-packages.txt" _bv_package_lines)
set(_bv_in_run_time FALSE)
set(BRIMVALE_RUNTIME_PACKAGES "")
foreach(_bv_line IN LISTS _bv_package_lines)
  if(_bv_line MATCHES "^# --- run time")
    set(_bv_in_run_time TRUE)
    continue()
  endif()
  string(REGEX REPLACE "#.*" "" _bv_line "${_bv_line}")
  string(STRIP "${_bv_line}" _bv_line)
  if(_bv_in_run_time AND NOT _bv_line STREQUAL "")
    list(APPEND BRIMVALE_RUNTIME_PACKAGES "${_bv_line}")
  endif()
endforeach()
if(NOT BRIMVALE_RUNTIME_PACKAGES)
  message(FATAL_ERROR "scripts/deps/debian-packages.txt has no run-time part (the line '# --- run time ...')")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/scripts/deps/debian-packages.txt")
list(JOIN BRIMVALE_RUNTIME_PACKAGES ", " _bv_depends)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brimvale")
set(CPACK_PACKAGE_VENDOR "Brimvale")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictation into any application")
# The control file's long description, in lines Debian's tools show unwrapped.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Hold or tap a global hotkey, speak, and the recognised text lands in\n"
  "whichever application has the keyboard focus. Recognition runs locally\n"
  "or through a cloud service; the text is cleaned, optionally rewritten by\n"
  "a language model, inserted, and kept in a searchable history.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brimvale.app/")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_bv_depends}")
# The package writes nothing outside its own files: no maintainer scripts
# (the icon cache and the menu are refreshed by the system's own triggers).
include(CPack)

unset(_bv_packaging)
unset(_bv_private_libs)
unset(_bv_strip_libs)
unset(_bv_lib)
unset(_bv_release_notes)
unset(_bv_release_heading)
unset(_bv_doc_dir)
unset(_bv_licences)
unset(_bv_package_lines)
unset(_bv_in_run_time)
unset(_bv_line)
unset(_bv_depends)
