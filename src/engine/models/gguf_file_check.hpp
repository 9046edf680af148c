#pragma once
// Checks a GGUF file (a llama.cpp model) before the native loader reads it:
// the magic and version, every metadata entry (strings and arrays within the
// file, no nested arrays, no repeated key), every tensor description (a name
// of ggml's size, one to four dimensions, a known type, rows of whole blocks,
// no repeated name) and that each tensor's data lies, in order and aligned,
// inside the file. Reads headers only.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace brimvale::engine::models {

inline constexpr std::uint64_t kMaxGgufKeyBytes = 65'535;
inline constexpr std::uint64_t kMaxGgufTensorNameBytes = 63;  // ggml's name buffer holds 64 with the terminator
inline constexpr std::uint32_t kDefaultGgufAlignment = 32;

// The reason the file cannot be loaded, or nothing when it can. `size` is the
// number of bytes `in` holds from its position on.
tl::expected<void, std::string> check_gguf_stream(std::istream& in, std::uint64_t size);
tl::expected<void, std::string> check_gguf_file(const std::filesystem::path& path);

}  // namespace brimvale::engine::models
