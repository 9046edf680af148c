#include "engine/history/history_backup.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_backup";

namespace fs = std::filesystem;

// A copy of the history: readable by the user only.
constexpr mode_t kBackupFileMode = 0600;

}  // namespace

tl::expected<std::optional<fs::path>, std::string> backup_history_db(Connection& connection, const fs::path& db_path,
                                                                     int version, const LocalClock& clock) {
    // A file whose metadata cannot be read (it does not exist) has nothing
    // worth backing up.
    std::error_code ec;
    if (!fs::exists(db_path, ec) || ec) return std::optional<fs::path>{};

    const fs::path folder = db_path.parent_path();
    if (folder.empty()) return tl::unexpected(std::string("history db has no parent directory"));

    const fs::path backup =
        folder / fmt::format("{}v{}-{}", kHistoryBackupPrefix, version, local_compact_time(clock, clock.now()));
    const std::string backup_text = backup.string();

    // Made empty for the user only first: VACUUM INTO fills an empty file
    // and keeps its permission bits.
    if (const int fd = ::open(backup_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBackupFileMode);
        fd >= 0) {
        ::close(fd);
    }

    // The target is bound as a parameter, so any character in the data
    // folder's path (a quote included) reaches SQLite as plain data.
    auto vacuum = connection.prepare("VACUUM INTO ?1");
    if (!vacuum) return tl::unexpected(fmt::format("VACUUM INTO {}: {}", backup_text, vacuum.error()));
    if (auto bound = vacuum->bind(1, std::string_view(backup_text)); !bound) {
        return tl::unexpected(fmt::format("VACUUM INTO {}: {}", backup_text, bound.error()));
    }
    if (auto ran = vacuum->run(); !ran) {
        return tl::unexpected(fmt::format("VACUUM INTO {}: {}", backup_text, ran.error()));
    }

    log::info(kLogTarget, "History DB: pre-migration backup created at {}", backup_text);
    prune_history_backups(folder);
    return std::optional<fs::path>{backup};
}

void prune_history_backups(const fs::path& folder) {
    struct Backup {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Backup> backups;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log::warn(kLogTarget, "History DB: backup cleanup failed: read_dir: {}", ec.message());
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (!name.starts_with(kHistoryBackupPrefix)) continue;
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        if (time_ec) continue;  // an entry that cannot be read is skipped
        backups.push_back({it->path(), written});
    }
    if (backups.size() <= kHistoryBackupsKept) return;

    // Directory order breaks ties, as the listing gave them.
    std::stable_sort(backups.begin(), backups.end(),
                     [](const Backup& a, const Backup& b) { return a.written > b.written; });
    for (std::size_t i = kHistoryBackupsKept; i < backups.size(); ++i) {
        const auto& path = backups[i].path;
        std::error_code remove_ec;
        // Only plain files: a folder that happens to share the prefix stays.
        if (fs::is_directory(fs::symlink_status(path, remove_ec))) {
            remove_ec = std::make_error_code(std::errc::is_a_directory);
        } else {
            fs::remove(path, remove_ec);
        }
        if (remove_ec) {
            log::warn(kLogTarget, "History DB: failed to remove old backup {}: {}", path.string(), remove_ec.message());
        } else {
            log::info(kLogTarget, "History DB: removed old backup {}", path.string());
        }
    }
}

}  // namespace brimvale::engine::history
