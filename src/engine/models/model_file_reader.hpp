#pragma once
// A bounds-checked little-endian reader over a model file (or a byte buffer),
// used by the header checks that run before a native loader sees the file.
// Every read reports failure instead of reading past the end, so a truncated
// or hostile file can only ever give "cut short", never an overrun.

#include <tl/expected.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>

namespace brimvale::engine::models {

class ModelFileReader {
public:
    // `in` must hold exactly `size` bytes from its current position on.
    ModelFileReader(std::istream& in, std::uint64_t size) : in_(in), size_(size) {}

    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return size_ - position_; }

    // False (and nothing read) when fewer than `n` bytes remain.
    bool read_bytes(void* out, std::uint64_t n) {
        if (n > remaining()) return false;
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in_) return false;
        position_ += n;
        return true;
    }

    template <typename T>
    bool read(T& out) {
        unsigned char bytes[sizeof(T)];
        if (!read_bytes(bytes, sizeof(T))) return false;
        std::memcpy(&out, bytes, sizeof(T));  // model files are little-endian, as is x86-64
        return true;
    }

    bool read_string(std::string& out, std::uint64_t length) {
        if (length > remaining()) return false;
        out.resize(static_cast<std::size_t>(length));
        return length == 0 || read_bytes(out.data(), length);
    }

    // Moves `n` bytes on without reading them; false past the end.
    bool skip(std::uint64_t n) {
        if (n > remaining()) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!in_) return false;
        position_ += n;
        return true;
    }

private:
    std::istream& in_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// Opens the file at `path` and answers `check(stream, size)`, or why it could
// not be opened.
template <typename Check>
tl::expected<void, std::string> check_model_file(const std::filesystem::path& path, Check check) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return tl::unexpected("cannot read the model file: " + ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::unexpected(std::string("cannot open the model file"));
    return check(in, size);
}

}  // namespace brimvale::engine::models
