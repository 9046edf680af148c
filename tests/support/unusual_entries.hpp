#pragma once
// What may sit at the name of a small file the program reads at start,
// instead of the file: each makes its entry at the path it is given.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace brimvale::testing {

struct UnusualEntry {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
};

// A pipe (an open waits for a writer), a link to /dev/zero (reads never
// end), a folder and a 1 GB file (sparse: no disk is used).
inline std::vector<UnusualEntry> unusual_entries() {
    namespace fs = std::filesystem;
    return {
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"a 1 GB file",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary).put('/');
             fs::resize_file(p, std::uintmax_t{1} << 30);
         }},
    };
}

}  // namespace brimvale::testing
