#pragma once
// The statistics views' read-only queries: dictations per local day for the
// activity chart, and how often each voice command has fired.

#include "errors/app_error.hpp"
#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace brimvale::engine::history {

// Days the activity chart asks for without a `days` parameter, and the most
// it is ever answered.
inline constexpr std::uint32_t kDefaultActivityDays = 7;
inline constexpr std::uint32_t kMaxActivityDays = 366;

// `get_daily_activity` {days (7)} → {days: [{date, count}]}: the last
// min(days, 366) local days, oldest first and today last, each with the
// number of entries stored on it (0 included). An entry's day is the first
// ten characters of its stored local timestamp, so it stays on the day it
// was made whatever the time zone is now. Today is the clock's local date.
// Engine errors: kHistoryDbNotInitialized (checked before `days`), "Failed to
// prepare daily_activity query: <error>", "Failed to query daily activity:
// <error>", "Failed to collect daily activity: <error>". Blocking.
AppResult<nlohmann::json> get_daily_activity(HistoryDb& db, const nlohmann::json& params,
                                             const LocalClock& clock = system_local_clock());

// `get_voice_command_stats` → {stats: [{command_id, fire_count,
// last_fired_at}]}, most fired first, then most recently fired. Engine
// errors: kHistoryDbNotInitialized, "Failed to prepare voice_command_stats
// query: <error>", "Failed to execute voice_command_stats query: <error>",
// "Row read failed: <error>" (no partial answer). Blocking.
AppResult<nlohmann::json> get_voice_command_stats(HistoryDb& db);

}  // namespace brimvale::engine::history
