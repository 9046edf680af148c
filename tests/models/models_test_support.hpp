#pragma once
// Small helpers of the model-management tests: files of a given size (sparse,
// so 10 MB costs nothing), whole-file reads and writes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brimvale::testing {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void sparse_file(const fs::path& path, std::uintmax_t size) {
    write_bytes(path, "");
    fs::resize_file(path, size);
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brimvale::testing
