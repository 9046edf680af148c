#pragma once
// Copies of history.db taken before its schema is migrated, and their pruning.
// A backup lies beside the database as
// "history.db.bak-v<version>-<local %Y%m%d_%H%M%S%.3f>", e.g.
// history.db.bak-v3-20260115_103000.123; only the newest few are kept.

#include "engine/history/history_clock.hpp"
#include "engine/history/sqlite_connection.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::engine::history {

// Backups kept after a new one is written.
inline constexpr std::size_t kHistoryBackupsKept = 3;
inline constexpr std::string_view kHistoryBackupPrefix = "history.db.bak-";

// Writes a consistent copy of the open database `connection` (whose file is
// `db_path`, at schema `version`) with VACUUM INTO, then prunes older backups.
// Answers the backup's path; nothing when `db_path` does not exist (no
// backup is due). Errors: "history db has no parent directory",
// "VACUUM INTO <path>: <error>". Pruning failures are only logged.
// REQUIRES: no transaction is open on `connection`.
tl::expected<std::optional<std::filesystem::path>, std::string> backup_history_db(
    Connection& connection, const std::filesystem::path& db_path, int version, const LocalClock& clock);

// Keeps the kHistoryBackupsKept newest backups (by last-write time) in
// `folder` and removes the others. Logs what it removes and every failure.
void prune_history_backups(const std::filesystem::path& folder);

}  // namespace brimvale::engine::history
