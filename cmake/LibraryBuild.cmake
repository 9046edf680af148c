# Build settings of the application library.
#
# Most of a library object's compile time goes to parsing and compiling the
# same headers (nlohmann/json, fmt, the standard library) and the same inline
# functions of theirs again in each source. The library is therefore compiled
# in unity batches of about BRIMVALE_LIB_UNITY_BATCH sources each, with the
# same flags (-O2 -g): the executable keeps its optimisation and its debug
# information. A test executable then takes in most of the library, since
# each object it needs brings the other sources of its batch and what they
# use. Configure with -DBRIMVALE_LIB_UNITY_BUILD=OFF to compile each source
# on its own (a source's own errors then read as usual).
option(BRIMVALE_LIB_UNITY_BUILD "Compile the application library in unity batches" ON)
set(BRIMVALE_LIB_UNITY_BATCH 12)

# brimvale_lib_unity_groups(<target> EXCLUDE <source>...): shares the target's
# C++ sources out over unity groups of about BRIMVALE_LIB_UNITY_BATCH each.
# Neighbouring sources of one folder usually share a namespace and give their
# file-local helpers and log targets the same names (kLog, kLogTarget), so
# the sources, sorted by path, are dealt out in turn, and no two sources of
# one folder share a group: in a folder that holds more sources than there
# are groups, those past the first ones are compiled on their own. Generated
# sources, and those listed after EXCLUDE (paths relative to the target's
# folder), are compiled on their own. Call from the folder that creates the
# target, after all of its sources are added.
function(brimvale_lib_unity_groups target)
  if(NOT BRIMVALE_LIB_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCLUDE")
  list(TRANSFORM arg_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

  get_target_property(sources ${target} SOURCES)
  set(members "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${source} generated)
    if(generated OR source IN_LIST arg_EXCLUDE)
      continue()
    endif()
    list(APPEND members ${source})
  endforeach()
  list(SORT members)

  list(LENGTH members count)
  math(EXPR groups "(${count} + ${BRIMVALE_LIB_UNITY_BATCH} - 1) / ${BRIMVALE_LIB_UNITY_BATCH}")
  set(index 0)
  foreach(source IN LISTS members)
    # How many sources of this folder came before this one.
    cmake_path(GET source PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" folder)
    if(NOT DEFINED in_folder_${folder})
      set(in_folder_${folder} 0)
    endif()
    # A source past the first <groups> of its folder would share a group
    # with one of its neighbours: it is compiled on its own.
    if(in_folder_${folder} LESS groups)
      math(EXPR group "${index} % ${groups}")
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${target}_${group})
    endif()
    math(EXPR in_folder_${folder} "${in_folder_${folder}} + 1")
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
