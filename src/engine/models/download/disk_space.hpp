#pragma once
// Whether the disk that will hold a download has room for the rest of it.

#include "errors/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::models::download {

// Head-room kept free beyond the bytes still to come.
inline constexpr std::uint64_t kDiskSpaceMargin = 64ull * 1024 * 1024;

// Passes with a total of 0 or an unknown free space; otherwise fails with
// InsufficientDiskSpace "~<needed> GB needed but only <free> GB free on the
// target drive" when free < (total - downloaded) + kDiskSpaceMargin.
AppResult<void> check_disk_space(std::uint64_t total, std::uint64_t downloaded, std::optional<std::uint64_t> free);
AppResult<void> check_disk_space(std::uint64_t total, std::uint64_t downloaded, const std::filesystem::path& folder);

struct MountedDisk {
    std::filesystem::path mount_point;
    std::uint64_t available_bytes;
};

// The disk whose mount point is the longest component-wise prefix of `path`
// (the later one on a tie); nothing when none matches.
std::optional<std::uint64_t> free_space_among(const std::vector<MountedDisk>& disks, const std::filesystem::path& path);
// The same over the system's mount table, read afresh, with statvfs.
std::optional<std::uint64_t> free_space_for_path(const std::filesystem::path& path);

}  // namespace brimvale::engine::models::download
