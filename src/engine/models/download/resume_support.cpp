/*
 * Writes partial files through a raw descriptor and handles the small text file that ties such a
 * partial to the server's version of the file. validator_of takes the value from a response,
 * store_validator saves it beside the partial, and read_validator returns it for a later resume.
 * The descriptor calls report failure through errno, so errno_text has to be read before another
 * system call changes it.
 */
#include "engine/models/download/resume_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace brimvale::engine::models::download {

namespace fs = std::filesystem;

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

bool PartialFile::open(const fs::path& path, bool resume) {
    close();
    // Resuming has no O_CREAT, so a partial that has vanished is an error and not a new empty
    // file.
    fd_ = resume ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kModelFileMode);
    // A part left by an earlier version may be wider: the finished model
    // keeps the part's mode, which must be the user's alone.
    if (fd_ >= 0 && resume) (void)::fchmod(fd_, kModelFileMode);
    return fd_ >= 0;
}

bool PartialFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next round offers the
        // remaining 4.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool PartialFile::sync() { return ::fsync(fd_) == 0; }

bool PartialFile::close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that may by then
    // belong to another file.
    fd_ = -1;
    return rc == 0;
}

std::optional<std::string> validator_of(const ResponseHead& head) {
    auto value = head.header("etag");
    if (!value) value = head.header("last-modified");
    if (!value) return std::nullopt;
    // The value is later sent back as a request header, where a line break or other control byte
    // would corrupt the request.
    for (const unsigned char c : *value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    return value;
}

std::optional<std::string> read_validator(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

void store_validator(const fs::path& file, const std::optional<std::string>& validator) {
    if (validator) {
        PartialFile out;
        if (out.open(file, false)) (void)out.write_all(*validator);
    } else {
        std::error_code ignored;
        // A validator left from earlier bytes would vouch for content it does not describe.
        fs::remove(file, ignored);
    }
}

std::optional<std::uint64_t> unsatisfied_range_length(const ResponseHead& head) {
    const auto range = head.header("content-range");
    if (!range || !range->starts_with("bytes */")) return std::nullopt;
    const std::string digits = range->substr(8);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(digits);
}

}  // namespace brimvale::engine::models::download
