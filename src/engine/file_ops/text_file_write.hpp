#pragma once
// Writing a whole text file so that a failure never leaves a half-replaced
// file behind: the bytes go to a temporary file in the same folder, which is
// flushed and then renamed over the target. Uses the platform file system
// (platform::file_system()), so tests can make any step fail.

#include "platform/file_system.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace brimvale::engine::file_ops {

// Creates or replaces `path` with `text` (bytes as given, UTF-8 by contract).
// On failure `path` keeps its old content (or stays absent) and the temporary
// file is removed; the error is the first failing step's. A replaced file
// takes the new file's default mode: its old mode and hard links are not kept.
// REQUIRES: the folder of `path` exists.
tl::expected<void, std::error_code> write_text_file_replacing(const std::filesystem::path& path,
                                                              std::string_view text);
// The same inside the folder `folder` holds open (file_access::open_write_target),
// by the file name of `path`.
tl::expected<void, std::error_code> write_text_file_replacing(platform::OpenFolder& folder,
                                                              const std::filesystem::path& path,
                                                              std::string_view text);

}  // namespace brimvale::engine::file_ops
