#pragma once
// The table that the build generates from the built interface folder
// (cmake/EmbedAssets.cmake). Only assets.cpp reads it.

#include <span>

namespace brimvale::shell::detail {

struct EmbeddedFile {
    const char* path;  // relative to the interface folder, '/'-separated
    const unsigned char* begin;
    const unsigned char* end;
};

// Sorted by path. Lives for the whole process.
std::span<const EmbeddedFile> embedded_files();

}  // namespace brimvale::shell::detail
