# Copies the resource files (resources/, with their subfolders) beside the
# executables, where the program looks for them first: settings.default.json,
# settings.schema.json, logging_config.json, data/… Test executables land in
# the same folder and find the same files.
file(GLOB_RECURSE BRIMVALE_RESOURCE_FILES CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/resources
  ${PROJECT_SOURCE_DIR}/resources/*)
set(BRIMVALE_RESOURCE_STAMPS)
foreach(name ${BRIMVALE_RESOURCE_FILES})
  set(resource ${PROJECT_SOURCE_DIR}/resources/${name})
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

# The voice-activity model, where the program looks for it beside the
# executable: models/sherpa/silero_vad.onnx.
set(BRIMVALE_VAD_MODEL_COPY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/models/sherpa/silero_vad.onnx)
add_custom_command(
  OUTPUT ${BRIMVALE_VAD_MODEL_COPY}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BRIMVALE_SILERO_VAD_MODEL} ${BRIMVALE_VAD_MODEL_COPY}
  DEPENDS ${BRIMVALE_SILERO_VAD_MODEL}
  COMMENT "Copying the voice-activity model"
  VERBATIM)
add_custom_target(brimvale_vad_model ALL DEPENDS ${BRIMVALE_VAD_MODEL_COPY})
