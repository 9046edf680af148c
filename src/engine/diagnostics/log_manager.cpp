/*
 * Prunes a log folder in up to three passes and tallies the results. cleanup_logs_in lists the log
 * files; age_phase consumes that list and hands its survivors to size_phase, so the size limit is
 * measured on what the age rule left. compaction_phase makes a listing of its own, since the first
 * one has been moved away and deleted files must not turn up again. One LogCleanupSummary goes by
 * reference through the passes and feeds the closing log line. A file that fails at some step is
 * skipped and the pass goes on.
 */
#include "engine/diagnostics/log_manager.hpp"

#include "data/data_paths.hpp"
#include "text/strip_ansi.hpp"
#include "log/log.hpp"
#include "log/log_plugin.hpp"
#include "platform/durable_write.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace brimvale::engine::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr auto kLog = "brimvale_lib::engine::diagnostics::log_manager";
constexpr auto kStartupLog = "brimvale_lib";
constexpr std::string_view kLogMarker = ".log";
constexpr std::string_view kRotatedMarker = ".log.";
constexpr std::string_view kCompactedSuffix = ".compacted";
constexpr std::uint64_t kKib = 1024;
constexpr std::uint64_t kMib = 1024 * 1024;
constexpr unsigned kKibShift = 10;
constexpr unsigned kMibShift = 20;

// Metadata taken once at listing time; the deletion passes decide on and report these values
// without asking the disk again.
struct LogFile {
    fs::path path;
    std::string name;
    std::uint64_t size = 0;
    fs::file_time_type written{};
};

// A huge setting must not wrap round to a small limit: 2^60 days times 86400 does not fit 64 bits,
// so the answer is the maximum, which no age exceeds. The test for zero keeps the division
// defined.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool is_log_name(std::string_view name) { return name.find(kLogMarker) != std::string_view::npos; }

// For example, app.log.1 passes, while app.log, app.1.log and app.log.1.compacted do not.
bool is_rotated_log_name(std::string_view name) {
    return name.find(kRotatedMarker) != std::string_view::npos && !name.ends_with(kCompactedSuffix);
}

// The files the logger writes: "<base>.log" and its rotated "<base>.<n>.log".
bool is_main_log_name(std::string_view name) {
    return name.starts_with(logging::kLogFileBase) && name.ends_with(kLogMarker);
}

// Regular files of the folder (not through a symbolic link) whose name
// passes `wanted`, with their size and last-write time; entries whose
// metadata cannot be read are left out. Nothing when the folder cannot be
// listed.
template <typename Wanted>
std::optional<std::vector<LogFile>> list_files(const fs::path& dir, Wanted wanted) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<LogFile> files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!wanted(name)) continue;
        // A separate error code, because one left in `ec` would end the loop at the next entry;
        // here it costs only the entry concerned.
        std::error_code meta_ec;
        const auto status = it->symlink_status(meta_ec);
        if (meta_ec || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(meta_ec);
        if (meta_ec) continue;
        const auto written = it->last_write_time(meta_ec);
        if (meta_ec) continue;
        files.push_back(LogFile{it->path(), std::move(name), size, written});
    }
    return files;
}

// Whole seconds from `written` to `now`; 0 for a time in the future.
std::uint64_t age_seconds(fs::file_time_type written, std::chrono::system_clock::time_point now) {
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before the two are compared.
    const auto written_sys = std::chrono::file_clock::to_sys(written);
    // Without this a future time would give a negative count, which turns into an enormous age
    // once unsigned and would get a fresh file deleted.
    if (written_sys >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - written_sys).count());
}

bool remove_file(const fs::path& path) { return platform::file_system().remove(path).has_value(); }

// Index of the newest main-log file (the first listed among equals).
std::optional<std::size_t> newest_main_log(const std::vector<LogFile>& files) {
    std::optional<std::size_t> newest;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!is_main_log_name(files[i].name)) continue;
        if (!newest || files[i].written > files[*newest].written) newest = i;
    }
    return newest;
}

// Deletes the files older than the retention period; answers the rest.
std::vector<LogFile> age_phase(std::vector<LogFile> files, const LogCleanupSettings& settings,
                               std::chrono::system_clock::time_point now, LogCleanupSummary& summary) {
    // The comparison below is strict and in whole seconds: with one day of retention a file aged
    // 86400 s stays and one aged 86401 s goes.
    const std::uint64_t max_age = saturating_multiply(settings.retention_days, kSecondsPerDay);
    // On Linux the file the logger has open can be unlinked, and every line
    // it writes afterwards would be lost: its newest file always stays.
    const auto active = newest_main_log(files);
    std::vector<LogFile> kept;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& file = files[i];
        const auto age = age_seconds(file.written, now);
        // An empty `active` differs from every index, so without a main log no file is exempt. The
        // removal comes last in the condition, so it is tried only on files that are due; if it
        // fails, the file is kept and its size still counts in size_phase.
        if (i != active && age > max_age && remove_file(file.path)) {
            ++summary.deleted_files;
            summary.freed_bytes += file.size;
            log::info(kLog, "[LogCleanup] Deleted old log: {} (age: {}d, size: {}KB)", file.name, age / kSecondsPerDay,
                      file.size >> kKibShift);
            continue;
        }
        kept.push_back(std::move(file));
    }
    return kept;
}

// Deletes the oldest files while the total is over the limit, never the newest.
void size_phase(std::vector<LogFile> files, const LogCleanupSettings& settings, LogCleanupSummary& summary) {
    // Oldest first. With a limit of 50 MB and files of 30, 20 and 15 MB in that order, the total
    // of 65 drops to 35 after the first deletion and the loop stops.
    std::stable_sort(files.begin(), files.end(),
                     [](const LogFile& a, const LogFile& b) { return a.written < b.written; });
    const std::uint64_t limit = saturating_multiply(settings.max_size_mb, kMib);
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    if (files.size() <= 1) return;
    for (std::size_t i = 0; i + 1 < files.size() && total > limit; ++i) {
        // A file that cannot be removed stays in the total, so the loop moves on to the next newer
        // one to make up for it.
        if (!remove_file(files[i].path)) continue;
        ++summary.deleted_files;
        summary.freed_bytes += files[i].size;
        total -= files[i].size;
        log::info(kLog, "[LogCleanup] Deleted oversized log: {} ({}KB)", files[i].name, files[i].size >> kKibShift);
    }
}

void compaction_phase(const fs::path& logs_dir, LogCleanupSummary& summary) {
    const auto rotated = list_files(logs_dir, is_rotated_log_name);
    if (!rotated) return;
    for (const auto& file : *rotated) {
        const auto text = platform::file_system().read_file(file.path);
        if (!text || !utf8::is_valid(*text)) continue;
        const std::string compacted = compact_log_text(*text);
        // Only a real gain is worth a rewrite, and this also keeps the unsigned subtraction for
        // saved_bytes from wrapping.
        if (compacted.size() >= text->size()) continue;
        if (auto written = platform::write_file_durably(file.path, compacted); !written) {
            log::debug(kLog, "[LogCleanup] Could not compact {}: {}", file.name, written.error().message());
            continue;
        }
        ++summary.compacted_files;
        summary.saved_bytes += text->size() - compacted.size();
    }
}

}  // namespace

LogCleanupSettings read_log_cleanup_settings() {
    return LogCleanupSettings{
        .retention_days = settings_cache::get_u64("log_retention_days", kDefaultLogRetentionDays),
        .max_size_mb = settings_cache::get_u64("log_max_size_mb", kDefaultLogMaxSizeMb),
        .compression = settings_cache::get_bool("log_compression", true),
    };
}

// Traced on "a\n\n \nb\n": the pieces are "a", "", " ", "b" and "", and the answer is "a\nb".
std::string compact_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    std::size_t start = 0;
    // A start equal to the size is still a valid substr position and gives the empty piece after a
    // final newline. Without a further newline `end` is the size, so the next start lies past it
    // and the loop ends.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string piece = text::strip_ansi(text.substr(start, end - start));
        // Tested after stripping, so a line holding nothing but colour codes is dropped too. The
        // \r in the set catches blank lines with Windows endings; a line that is kept keeps its
        // \r.
        const bool blank = piece.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
        if (!blank) {
            if (!first) out.push_back('\n');
            out += piece;
            first = false;
        }
        start = end + 1;
    }
    return out;
}

std::string format_log_size(std::uint64_t bytes) {
    if (bytes < kKib) return fmt::format("{} B", bytes);
    // The unit is chosen before rounding, so 1048575 bytes come out as "1024.0 KB".
    if (bytes < kMib) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / static_cast<double>(kKib));
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMib));
}

LogCleanupSummary cleanup_logs_in(const fs::path& logs_dir, const LogCleanupSettings& settings,
                                  std::chrono::system_clock::time_point now) {
    LogCleanupSummary summary;
    std::error_code ec;
    const auto folder = fs::status(logs_dir, ec);
    // Returns an all-zero summary before either of the closing log lines is reached.
    if (ec || !fs::exists(folder)) return summary;

    if (auto files = list_files(logs_dir, is_log_name)) {
        size_phase(age_phase(std::move(*files), settings, now, summary), settings, summary);
    }
    // Runs last, so no file is read and rewritten just before being deleted.
    if (settings.compression) compaction_phase(logs_dir, summary);

    if (summary.deleted_files > 0 || summary.compacted_files > 0) {
        log::info(kLog, "[LogCleanup] Cleanup complete: {} files deleted ({} freed), {} files compacted ({} saved)",
                  summary.deleted_files, format_log_size(summary.freed_bytes), summary.compacted_files,
                  format_log_size(summary.saved_bytes));
    } else {
        log::debug(kLog, "[LogCleanup] No old logs to clean up");
    }
    return summary;
}

LogCleanupSummary cleanup_logs() {
    return cleanup_logs_in(data_paths::logs_dir(), read_log_cleanup_settings(), std::chrono::system_clock::now());
}

void run_startup_log_cleanup() {
    const auto summary = cleanup_logs();
    // Adds a line under the general target; cleanup_logs_in has already logged its own details.
    if (summary.deleted_files > 0) log::info(kStartupLog, "Log cleanup: {} old files removed", summary.deleted_files);
}

}  // namespace brimvale::engine::diagnostics
