#pragma once
// The statistics panel of the history page, computed in one hold of
// the lock of the history database given. Today's and this month's figures, the per-model counts and the
// streak come from the rows that exist now (deletions lower them); the totals
// and the record day come from the running statistics (stats_accumulator),
// which count every entry added since the last reset.

#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/sqlite_connection.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace brimvale::engine::history {

// Days looked back for the streak: 366 days, in seconds.
inline constexpr std::int64_t kStreakWindowSeconds = 31'622'400;

// One flat object: today_count, today_duration, today_words, month_count,
// month_duration, month_words, total_count, total_duration, total_words,
// total_chars, avg_duration, top_model, model_breakdown [{model_id, count}],
// streak_days, record_day ({date, count, duration} or null) and disk_bytes
// (history_disk_bytes below). Non-finite reals are null.
// Days are local days: the first ten characters of each stored timestamp.
// Errors: kHistoryDbNotInitialized, "Period stats query failed: <error>";
// every other query falls back to zeros or empty values. Blocking: run it on
// the blocking pool.
// The bytes the history takes on disk: the database file, its -wal file and
// every existing recording the entries name (each counted once).
std::int64_t history_disk_bytes(Connection& db);

tl::expected<nlohmann::json, std::string> collect_history_stats(HistoryDb& history,
                                                                const LocalClock& clock = system_local_clock());

}  // namespace brimvale::engine::history
