# One precompiled header shared by the test executables: GoogleTest, gMock and
# the heavy third-party and standard headers almost every test parses
# (nlohmann/json, fmt, tl::expected, the containers). Only headers that change
# with a Debian upgrade go in here: our own headers would rebuild everything
# on each edit.
#
# The application library has none: its units spend their time in the
# optimiser and debug information, not in parsing (a precompiled header saved
# about 3% there), and GCC 12 reports false -Warray-bounds in std::string for
# code compiled against one.
#
# GCC uses a precompiled header only when it was built with the same options
# as the unit that includes it; CMake passes -Winvalid-pch, so a mismatch shows
# as a warning instead of a silent slow build.

set(BRIMVALE_COMMON_PCH_HEADERS
  <algorithm>
  <array>
  <atomic>
  <chrono>
  <cstdint>
  <filesystem>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <span>
  <string>
  <string_view>
  <system_error>
  <thread>
  <utility>
  <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <tl/expected.hpp>
)

# brimvale_test_pch_carrier(): the target that builds the one precompiled
# header all test executables share (REUSE_FROM). Its flags are those of a
# test executable: the application library's interface, GoogleTest and the
# test objects' compile options below.
function(brimvale_test_pch_carrier)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/brimvale_test_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Builds the precompiled header the test executables share.\n")
  endif()
  add_library(brimvale_test_pch OBJECT ${source})
  target_link_libraries(brimvale_test_pch PRIVATE brimvale_lib brimvale_warnings GTest::gtest GTest::gmock)
  brimvale_test_compile_options(brimvale_test_pch)
  target_precompile_headers(brimvale_test_pch PRIVATE
    ${BRIMVALE_COMMON_PCH_HEADERS}
    <gtest/gtest.h>
    <gmock/gmock.h>)
endfunction()

# brimvale_test_compile_options(<target>): test objects carry no debug
# information. It is most of what their compiler writes and what the linker
# reads for each of the many test executables; the shipped executable and
# the application library keep theirs.
function(brimvale_test_compile_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-g0>)
  endif()
endfunction()

# Test executables are linked without the debug information of the objects
# they take from the application library: it is most of what the linker reads
# and writes (about 300 MB per executable), and a third of the link time of
# each of the sixty-odd test executables. (Gold links faster still but breaks
# a death test in core_test, so the default linker stays.)
set(BRIMVALE_TEST_LINK_OPTIONS -Wl,--strip-debug)

# brimvale_setup_test_executables(<dir>): every executable declared in <dir>
# and its subfolders: no debug information in its objects or its link and, for the
# GoogleTest executables linked to the application library, the shared test
# header precompiled once for all of them. Call at the end of the tests'
# folder, when all of them are declared.
function(brimvale_setup_test_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    brimvale_test_compile_options(${target})
    target_link_options(${target} PRIVATE ${BRIMVALE_TEST_LINK_OPTIONS})
    get_target_property(libs ${target} LINK_LIBRARIES)
    get_target_property(own_pch ${target} PRECOMPILE_HEADERS)
    # pkg-config's flags of the desktop libraries add -pthread, which defines
    # _REENTRANT: GCC then refuses the shared header, so those suites parse
    # their headers themselves.
    if(TARGET brimvale_test_pch AND libs AND NOT own_pch
       AND "brimvale_lib" IN_LIST libs AND libs MATCHES "GTest::"
       AND NOT libs MATCHES "PkgConfig::")
      target_precompile_headers(${target} REUSE_FROM brimvale_test_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    brimvale_setup_test_executables(${subdir})
  endforeach()
endfunction()
