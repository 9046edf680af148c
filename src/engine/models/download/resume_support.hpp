#pragma once
// What the resumable downloads share: the partial file written through a raw
// descriptor, the server's validator (ETag, else Last-Modified) kept beside a
// partial so a later Range request can name it in If-Range, and the length a
// 416 answer says the whole file has.

#include "engine/models/download/download_client.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::models::download {

// The text of the current errno.
std::string errno_text();

// The mode of every file and folder a download makes: the user's alone, as
// every other file of the program (under any umask).
inline constexpr unsigned kModelFileMode = 0600;

// A partial file open for writing; closed on every way out. A new one is
// made with kModelFileMode, a resumed one is narrowed to it.
class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() { close(); }

    // `resume` appends to an existing file; otherwise the file is created or
    // truncated. False with errno set on failure.
    bool open(const std::filesystem::path& path, bool resume);
    bool is_open() const { return fd_ >= 0; }
    // False with errno set when not every byte could be written.
    bool write_all(std::string_view bytes);
    bool sync();
    bool close();

private:
    int fd_ = -1;
};

// ETag, else Last-Modified; kept only when every byte is visible ASCII or a
// tab. A present but unusable ETag gives none.
std::optional<std::string> validator_of(const ResponseHead& head);
// The validator stored in `file`, trimmed; nothing when missing or empty.
std::optional<std::string> read_validator(const std::filesystem::path& file);
// Stores `validator` in `file`, or removes the file when there is none.
void store_validator(const std::filesystem::path& file, const std::optional<std::string>& validator);

// The length a 416 answer's "Content-Range: bytes */<length>" names.
std::optional<std::uint64_t> unsatisfied_range_length(const ResponseHead& head);

}  // namespace brimvale::engine::models::download
