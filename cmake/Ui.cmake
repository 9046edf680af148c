# Builds the web interface (ui/, Vite) into ${BRIMVALE_UI_DIST}. The shell
# embeds that folder into the executable; in development it can also be
# served from disk.
set(BRIMVALE_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist CACHE INTERNAL "Built web interface")
set(BRIMVALE_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)

if(BRIMVALE_BUILD_UI)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE BRIMVALE_UI_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/src/*
    ${CMAKE_SOURCE_DIR}/ui/public/*
    ${CMAKE_SOURCE_DIR}/ui/*.html
    ${CMAKE_SOURCE_DIR}/ui/*.json
    ${CMAKE_SOURCE_DIR}/ui/*.ts
    ${CMAKE_SOURCE_DIR}/ui/*.js)
  list(FILTER BRIMVALE_UI_SOURCES EXCLUDE REGEX "/node_modules/|/dist/")
  # The interface bundles the default settings from the back end's resources.
  list(APPEND BRIMVALE_UI_SOURCES ${CMAKE_SOURCE_DIR}/resources/settings.default.json)
  add_custom_command(
    OUTPUT ${BRIMVALE_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env BRIMVALE_UI_OUT_DIR=${BRIMVALE_UI_DIST} ${NPM_PROGRAM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${BRIMVALE_UI_STAMP}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${BRIMVALE_UI_SOURCES}
    COMMENT "Building the web interface"
    VERBATIM)
else()
  # Without npm the executable still builds: a one-page placeholder is served.
  add_custom_command(
    OUTPUT ${BRIMVALE_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BRIMVALE_UI_DIST}
    COMMAND ${CMAKE_COMMAND} -E echo "<!doctype html><title>Brimvale</title><p>Interface not built.</p>" > ${BRIMVALE_UI_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E touch ${BRIMVALE_UI_STAMP}
    VERBATIM)
endif()
add_custom_target(brimvale_ui ALL DEPENDS ${BRIMVALE_UI_STAMP})
