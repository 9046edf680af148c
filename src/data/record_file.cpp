/*
 * Reads one small record and sorts the outcome into text, no record, or an error. The link check
 * comes first, then a size-capped read whose error code picks the branch. A set of paths under one
 * mutex remembers which refusals were already noted.
 */
#include "data/record_file.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace brimvale::data_paths {
namespace {

namespace fs = std::filesystem;

// The paths already said to hold no record.
std::mutex g_noted_lock;
// Built on first use, so it does not depend on the order of static initialisation. Callers hold
// g_noted_lock.
std::set<fs::path>& noted_paths() {
    static std::set<fs::path> paths;
    return paths;
}

bool first_time(const fs::path& path) {
    std::lock_guard lock(g_noted_lock);
    return noted_paths().insert(path).second;
}

}  // namespace

tl::expected<std::optional<std::string>, std::error_code> read_record_file(
    platform::FileSystem& fs, const fs::path& path, const std::function<void(const std::string&)>& note) {
    const auto no_record = [&](const std::string& why) -> tl::expected<std::optional<std::string>, std::error_code> {
        // `note` is tested first, so a call without one does not use up the path's single note.
        if (note && first_time(path)) note(fmt::format("{} is {}, so it counts as no record", path.string(), why));
        return std::nullopt;
    };
    // The program writes its records by renaming a new file into place:
    // a link there was put by someone else.
    if (const auto link = fs.link_target(path); link && *link) {
        return no_record(fmt::format("a symbolic link (to {})", link->value().string()));
    }
    auto text = fs.read_regular_file(path, kMaxRecordBytes);
    if (text) return std::optional<std::string>(std::move(*text));
    const std::error_code ec = text.error();
    // A missing file is the ordinary case and gets no note.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    if (ec == std::errc::not_supported) return no_record("not a regular file (a folder, a pipe or a device)");
    if (ec == std::errc::file_too_large) return no_record(fmt::format("larger than {} KB", kMaxRecordBytes / 1024));
    return tl::unexpected(ec);
}

void reset_record_notes_for_testing() {
    std::lock_guard lock(g_noted_lock);
    noted_paths().clear();
}

}  // namespace brimvale::data_paths
