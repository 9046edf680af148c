/*
 * Decides whether a download still fits on its disk. The folder overload of check_disk_space lists
 * the mounted file systems, picks the one that holds the folder and passes its free bytes to the
 * arithmetic overload. Whatever cannot be determined, a zero total or no matching mount, lets the
 * download proceed.
 */
#include "engine/models/download/disk_space.hpp"

#include <fmt/format.h>

#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <limits>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;

constexpr double kBytesPerGb = 1'000'000'000.0;
constexpr const char* kMountTable = "/proc/self/mounts";

// Compares whole components, so "/data" is a prefix of "/data/x" but not of "/database".
bool is_prefix(const fs::path& prefix, const fs::path& path) {
    auto p = path.begin();
    for (const auto& part : prefix) {
        if (part.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

std::size_t component_count(const fs::path& path) {
    std::size_t n = 0;
    for (const auto& part : path)
        if (!part.empty()) ++n;
    return n;
}

std::vector<MountedDisk> mounted_disks() {
    std::vector<MountedDisk> disks;
    FILE* table = ::setmntent(kMountTable, "r");
    if (!table) return disks;
    while (const mntent* entry = ::getmntent(table)) {
        struct statvfs st {};
        if (::statvfs(entry->mnt_dir, &st) != 0) continue;
        // f_bavail counts blocks available to unprivileged users, in units of f_frsize. The cast
        // comes first so that the product is computed in 64 bits.
        disks.push_back({entry->mnt_dir, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
    }
    ::endmntent(table);
    return disks;
}

}  // namespace

AppResult<void> check_disk_space(std::uint64_t total, std::uint64_t downloaded, std::optional<std::uint64_t> free) {
    if (total == 0 || !free) return {};
    // The subtraction is unsigned; without the guard, more bytes downloaded than announced would
    // wrap to a huge number.
    const std::uint64_t remaining = total > downloaded ? total - downloaded : 0;
    // Saturates instead of wrapping. With 1,000,000,000 total and 400,000,000 downloaded,
    // 600,000,000 + 67,108,864 = 667,108,864 bytes are needed, shown as "~0.7 GB".
    const std::uint64_t needed = remaining > std::numeric_limits<std::uint64_t>::max() - kDiskSpaceMargin
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : remaining + kDiskSpaceMargin;
    if (*free >= needed) return {};
    return tl::unexpected(AppError::insufficient_disk_space(
        fmt::format("~{:.1f} GB needed but only {:.1f} GB free on the target drive",
                    static_cast<double>(needed) / kBytesPerGb, static_cast<double>(*free) / kBytesPerGb)));
}

AppResult<void> check_disk_space(std::uint64_t total, std::uint64_t downloaded, const fs::path& folder) {
    if (total == 0) return {};
    return check_disk_space(total, downloaded, free_space_for_path(folder));
}

std::optional<std::uint64_t> free_space_among(const std::vector<MountedDisk>& disks, const fs::path& path) {
    std::optional<std::uint64_t> best;
    std::size_t best_length = 0;
    for (const auto& disk : disks) {
        if (!is_prefix(disk.mount_point, path)) continue;
        const std::size_t length = component_count(disk.mount_point);
        // On equal length the later entry wins, because a later mount on the same point covers the
        // earlier one.
        if (!best || length >= best_length) {
            best = disk.available_bytes;
            best_length = length;
        }
    }
    return best;
}

std::optional<std::uint64_t> free_space_for_path(const fs::path& path) {
    std::error_code ec;
    // Mount points are absolute, so a relative path would match none of them.
    const fs::path absolute = fs::absolute(path, ec);
    return free_space_among(mounted_disks(), ec ? path : absolute);
}

}  // namespace brimvale::engine::models::download
