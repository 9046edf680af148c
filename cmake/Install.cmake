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
# The program finds its resources through ../share/brimvale from its own
# folder (src/resource_path.hpp), so the installed copy needs nothing of the
# source or build tree.

set(BRIMVALE_APP_ID "app.brimvale.Brimvale" CACHE INTERNAL "AppStream component id")
set(BRIMVALE_PRIVATE_LIB_DIR "lib/brimvale")
set(BRIMVALE_SHARE_DIR "share/brimvale")
set(_bv_packaging "${PROJECT_SOURCE_DIR}/packaging/linux")

set_target_properties(brimvale PROPERTIES INSTALL_RPATH "$ORIGIN/../${BRIMVALE_PRIVATE_LIB_DIR}")
install(TARGETS brimvale RUNTIME DESTINATION bin)

# Every shared library and backend of the dependency prefix; the link-time
# name libonnxruntime.so is not needed at run time.
file(GLOB _bv_private_libs "${BRIMVALE_DEPS_LIB_DIR}/*.so" "${BRIMVALE_DEPS_LIB_DIR}/*.so.*")
list(FILTER _bv_private_libs EXCLUDE REGEX "/libonnxruntime\\.so$")
install(FILES ${_bv_private_libs} DESTINATION ${BRIMVALE_PRIVATE_LIB_DIR})

install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/" DESTINATION ${BRIMVALE_SHARE_DIR})
install(FILES "${BRIMVALE_SILERO_VAD_MODEL}" DESTINATION ${BRIMVALE_SHARE_DIR}/models/sherpa)
install(FILES "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/THIRD_PARTY_LICENSES.md" DESTINATION ${BRIMVALE_SHARE_DIR})

install(FILES "${_bv_packaging}/brimvale.desktop" DESTINATION share/applications)
install(DIRECTORY "${_bv_packaging}/icons/" DESTINATION share/icons)
install(FILES "${PROJECT_SOURCE_DIR}/ui/art/icon.svg" DESTINATION share/icons/hicolor/scalable/apps
        RENAME brimvale.svg)
install(FILES "${_bv_packaging}/${BRIMVALE_APP_ID}.metainfo.xml" DESTINATION share/metainfo)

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
set(CPACK_PACKAGE_CONTACT "Brimvale <packages@brimvale.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictation into any application")
set(CPACK_PACKAGE_DESCRIPTION
  "Hold or tap a global hotkey, speak, and the recognised text lands in whichever application has the keyboard focus. Recognition runs locally or through a cloud service; the text is cleaned, optionally rewritten by a language model, inserted, and kept in a searchable history.")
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
unset(_bv_package_lines)
unset(_bv_in_run_time)
unset(_bv_line)
unset(_bv_depends)
