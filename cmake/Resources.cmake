# Copies the resource files (resources/) beside the executables, where the
# program looks for them first: settings.default.json, settings.schema.json,
# logging_config.json. Test executables land in the same folder and find the
# same files.
file(GLOB BRIMVALE_RESOURCE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*)
set(BRIMVALE_RESOURCE_STAMPS)
foreach(resource ${BRIMVALE_RESOURCE_FILES})
  get_filename_component(name ${resource} NAME)
  set(copied ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  add_custom_command(
    OUTPUT ${copied}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${resource} ${copied}
    DEPENDS ${resource}
    COMMENT "Copying resource ${name}"
    VERBATIM)
  list(APPEND BRIMVALE_RESOURCE_STAMPS ${copied})
endforeach()
add_custom_target(brimvale_resources ALL DEPENDS ${BRIMVALE_RESOURCE_STAMPS})
