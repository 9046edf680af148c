# Build settings of the test executables. (A precompiled header shared by
# the tests was tried: GCC 12 then reports false -Warray-bounds in
# std::string in some tests, and debug information, not parsing, was most of
# a test object's compile time.)

# brimvale_test_compile_options(<target>): test objects carry no debug
# information. It is most of what their compiler writes and what the linker
# reads for each of the many test executables; the shipped executable and
# the application library keep theirs. They are also optimised with -Og
# rather than -O2: most of a test object's compile time went to optimising
# the test code itself, whose speed no test depends on, while the library
# under test is the same -O2 build the executable uses.
function(brimvale_test_compile_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-g0 -Og>)
  endif()
endfunction()

# Test executables are linked without the debug information of the objects
# they take from the application library: it is most of what the linker reads
# and writes (about 300 MB per executable), and a third of the link time of
# each of the sixty-odd test executables.
set(BRIMVALE_TEST_LINK_OPTIONS -Wl,--strip-debug)

# They are linked with LLVM's lld where it is installed: it links a test
# executable in about a fifth of the time of the default linker. The shipped
# executable keeps the default linker.
include(CheckLinkerFlag)
find_program(BRIMVALE_LLD ld.lld)
if(BRIMVALE_LLD)
  check_linker_flag(CXX -fuse-ld=lld BRIMVALE_HAVE_LLD)
  if(BRIMVALE_HAVE_LLD)
    list(APPEND BRIMVALE_TEST_LINK_OPTIONS -fuse-ld=lld)
  endif()
endif()

# The C library comes first among a test executable's shared libraries.
# Oniguruma (the Parakeet tokenizer's regular expressions) also exports the
# POSIX regcomp/regexec, and in an executable that takes in the tokenizer and
# loads Oniguruma before the C library, every caller gets Oniguruma's
# versions, whose regex_t differs: GoogleTest's death tests and regex
# matchers then fail to match even "".
list(APPEND BRIMVALE_TEST_LINK_OPTIONS -Wl,--push-state,--no-as-needed,-lc,--pop-state)

set(BRIMVALE_TEST_UNITY_BATCH 8)

# Test sources whose file-local helpers share a name with a neighbour's, so
# they are compiled on their own.
set(BRIMVALE_TEST_UNITY_EXCLUDED
  api_engines/llm_provider_commands_test.cpp
  api_engines/llm_usage_test.cpp
  desktop/autostart_status_test.cpp
  shell/sim_shell_test.cpp
)

# brimvale_setup_test_executables(<dir>): every executable declared in <dir>
# and its subfolders: no debug information in its objects or its link. Call at
# the end of the tests' folder, when all of them are declared.
function(brimvale_setup_test_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    brimvale_test_compile_options(${target})
    target_link_options(${target} PRIVATE ${BRIMVALE_TEST_LINK_OPTIONS})
    # Each test source spends most of its compile time parsing the same
    # headers (GoogleTest, nlohmann/json, asio, the library's own), so the
    # sources of one executable are compiled together in batches.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIMVALE_TEST_UNITY_BATCH})
  endforeach()
  list(TRANSFORM BRIMVALE_TEST_UNITY_EXCLUDED PREPEND ${PROJECT_SOURCE_DIR}/tests/ OUTPUT_VARIABLE excluded)
  set_source_files_properties(${excluded} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    brimvale_setup_test_executables(${subdir})
  endforeach()
endfunction()
