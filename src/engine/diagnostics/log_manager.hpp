#pragma once
// The clean-up of the logs folder, run once per start on the blocking pool:
// old log files are deleted, then the oldest while the folder is over its
// size limit, then rotated logs are compacted (colour sequences and blank
// lines removed). A log file is a regular file directly in the folder whose
// name contains ".log"; a rotated log file is one whose name contains ".log."
// and does not end with ".compacted".
// Log target `brimvale_lib::engine::diagnostics::log_manager`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::engine::diagnostics {

// One day of log retention.
inline constexpr std::uint64_t kSecondsPerDay = 86'400;
inline constexpr std::uint64_t kDefaultLogRetentionDays = 1;
inline constexpr std::uint64_t kDefaultLogMaxSizeMb = 50;

struct LogCleanupSettings {
    std::uint64_t retention_days = kDefaultLogRetentionDays;  // log_retention_days
    std::uint64_t max_size_mb = kDefaultLogMaxSizeMb;         // log_max_size_mb
    bool compression = true;                                  // log_compression
};

// The three settings from the settings cache; a value that is not a
// non-negative integer (or not a boolean) gives the default.
LogCleanupSettings read_log_cleanup_settings();

struct LogCleanupSummary {
    std::uint64_t deleted_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t compacted_files = 0;
    std::uint64_t saved_bytes = 0;
};

// Splits `text` at every "\n", strips terminal escape sequences from each
// piece, drops the pieces that are empty or white space only and joins the
// rest with "\n" (none after the last). Pieces are not otherwise trimmed.
std::string compact_log_text(std::string_view text);

// "1023 B", "1.5 KB", "1.0 MB": binary units, one decimal from 1 KiB on.
std::string format_log_size(std::uint64_t bytes);

// Cleans `logs_dir` as of `now`. Blocking; never fails: a file that cannot be
// read, deleted or rewritten is left as it is. A missing folder does nothing.
// The newest main-log file (the one the logger writes) is never deleted,
// neither for its age nor for the folder's size. A compacted file replaces
// its original through a flushed temporary file, so a crash leaves one of
// the two whole.
LogCleanupSummary cleanup_logs_in(const std::filesystem::path& logs_dir, const LogCleanupSettings& settings,
                                  std::chrono::system_clock::time_point now);

// cleanup_logs_in over the data paths' logs folder with the current settings
// and time.
LogCleanupSummary cleanup_logs();

// The start-up's clean-up: cleanup_logs, then "Log cleanup: {} old files
// removed" (target `brimvale_lib`) when it deleted anything.
void run_startup_log_cleanup();

}  // namespace brimvale::engine::diagnostics
