#pragma once
// The program's small record files in its data folder (where a data-folder
// move or the legacy-layout migration stands, what the user was told): read
// only when each is a plain regular file of a few kilobytes. Anything else at
// the name (a pipe or a device, which would hold the start or feed it
// without end; a folder; a link, which may lead anywhere; a file far larger
// than any record) is no record, and is said once per process.

#include "platform/file_system.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace brimvale::data_paths {

// The most a record holds: a path and a word or two.
inline constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

// The record at `path`: its text; nothing when there is none (missing, or
// anything but a regular file that is no link, or longer than
// kMaxRecordBytes: then `note` gets one line naming it and why, the first
// time this process meets that path so). The error of a regular file that
// could not be read (no right to read it, an I/O error).
tl::expected<std::optional<std::string>, std::error_code> read_record_file(
    platform::FileSystem& fs, const std::filesystem::path& path, const std::function<void(const std::string&)>& note);

// Tests only: every path counts as not met yet.
void reset_record_notes_for_testing();

}  // namespace brimvale::data_paths
