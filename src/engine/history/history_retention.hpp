#pragma once
// History retention: entries older than a number of days, and the oldest
// entries beyond a maximum count, are deleted with their recordings. Starred
// entries are always spared, and only recordings that lie inside the
// recordings folder are ever deleted. The running statistics are untouched.

#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::history {

// Setting `history_retention_days`: 0 keeps entries forever.
inline constexpr std::uint64_t kDefaultHistoryRetentionDays = 30;
// Setting `history_max_entries`: 0 sets no count limit. The settings page
// offers its own range; another value edited by hand is applied as it stands.
inline constexpr std::uint64_t kDefaultHistoryMaxEntries = 10000;

struct CleanupCounts {
    std::uint64_t entries = 0;  // rows deleted
    std::uint64_t files = 0;    // recordings actually removed from disk
};

// Deletes the oldest unstarred entries (lowest ids) until at most
// `max_entries` rows remain (0: no limit, nothing is deleted), or until only starred rows are left (the table
// may then stay above the limit), in one transaction; then removes their
// recordings. Holds the lock of `history` throughout. Errors: kHistoryDbNotInitialized,
// "Failed to count entries: <error>", "Failed to start cleanup transaction:
// <error>", "Failed to prepare cleanup_by_count selection: <error>", "Failed
// to query rows for cleanup: <error>", "Failed to delete excess entries:
// <error>", "Failed to commit cleanup transaction: <error>"; on any of them no
// row is deleted and no file touched.
tl::expected<CleanupCounts, std::string> cleanup_by_count(HistoryDb& history, std::uint64_t max_entries,
                                                          const std::filesystem::path& recordings_dir);

// Deletes the unstarred entries stamped more than `max_age_days` × 86400 s
// before now (timestamps compared as text with the cutoff in the same format),
// then removes their recordings. An entry stamped after now (written under a
// clock that ran ahead) is aged by the next entry written after it that is
// not stamped after now, since it cannot be younger than that one; with no
// such entry it is kept. Holds the lock of `history` throughout. Errors:
// kHistoryDbNotInitialized, "Failed to prepare cleanup_by_age path query:
// <error>", "Failed to query paths for cleanup: <error>", "Failed to delete old
// entries: <error>". An age reaching past the clock's range cuts off at the
// earliest representable instant. REQUIRES: max_age_days > 0.
tl::expected<CleanupCounts, std::string> cleanup_by_age(HistoryDb& history, std::uint64_t max_age_days,
                                                        const std::filesystem::path& recordings_dir,
                                                        const LocalClock& clock = system_local_clock());

// Removes each path that resolve_deletable_audio_path accepts; answers how
// many files were removed. Failures are logged, never returned.
std::uint64_t delete_audio_files(const std::vector<std::string>& paths, const std::filesystem::path& recordings_dir);

// The canonical form of `path` when it names an existing file strictly inside
// the canonical `recordings_dir` (compared component by component, after
// links are resolved); nothing otherwise. A path outside is logged at WARN
// with both canonical paths; a missing file is not logged.
std::optional<std::filesystem::path> resolve_deletable_audio_path(const std::filesystem::path& path,
                                                                  const std::filesystem::path& recordings_dir);

// The settings both retention passes read.
struct HistoryRetentionSettings {
    std::uint64_t retention_days = kDefaultHistoryRetentionDays;  // 0: no age limit
    std::uint64_t max_entries = kDefaultHistoryMaxEntries;
    std::filesystem::path recordings_dir;
    // The saved recordings' keeping time (0: none), which their own clean-up
    // applies after this pass: the clock is judged for the history's window,
    // or for this one when the history keeps entries forever.
    std::uint64_t recording_retention_days = 0;
};

// Whether the wall clock may be trusted to delete by age over a window of
// `window_days`. It is doubted when it reads earlier than the newest entry
// (the one written last) or when it moved more than the window past the
// last trusted pass (the newest entry's stamp when no pass was recorded); a
// clock that kept its jump for a whole further window is trusted again. The
// verdict is kept in history.db (table retention_clock) for the next pass and
// for retention_clock_doubted; a doubt is logged at WARN with its reason.
// A database that cannot be read answers false (doubted).
bool judge_retention_clock(HistoryDb& history, std::uint64_t window_days, const LocalClock& clock = system_local_clock());

// Whether the latest judge_retention_clock doubted the clock (false when none
// was recorded).
bool retention_clock_doubted(HistoryDb& history);

// The start-up pass over `history`, right after it is opened: by age (unless
// retention_days is 0, or judge_retention_clock doubts the clock), then by count. A failure that names corruption is
// retried once after a WAL checkpoint; others are logged at WARN. Blocking.
void run_startup_history_retention(HistoryDb& history, const HistoryRetentionSettings& settings,
                                   const LocalClock& clock = system_local_clock());

// One tick of the 24-hour retention task over `history`: the same two cleanups
// under the same judgement of the clock, removals
// logged at INFO, failures dropped silently. Blocking.
void run_periodic_history_retention_pass(HistoryDb& history, const HistoryRetentionSettings& settings,
                                         const LocalClock& clock = system_local_clock());

}  // namespace brimvale::engine::history
