#pragma once
// The history page's commands over the history database `db`: paging through the entries,
// editing, starring and deleting one, emptying the history, resetting the
// running statistics, joining every text, and handing out a recording.
// Each takes the engine command's `params` (read leniently: a value of the
// wrong JSON type counts as missing) and answers JSON or an AppError:
// Command for a missing parameter, Engine for everything else.
// Log target `brimvale_lib::engine::history::history_db`.

#include "errors/app_error.hpp"
#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace brimvale::engine::history {

using Json = nlohmann::json;

// `get_history` {cursor, limit (50), starred_only (false)} →
// {entries, has_more, next_cursor, total}. has_more is true exactly when the
// page is full (no look-ahead row); total counts every entry in a second hold
// of the lock and is null for a starred-only page or when it cannot be read.
AppResult<Json> get_history(HistoryDb& db, const Json& params);

// `delete_history_entry` {id} → {success: true}. The recording (only one
// inside `recordings_dir`) is removed after the row is gone.
AppResult<Json> delete_history_entry(HistoryDb& db, const Json& params, const std::filesystem::path& recordings_dir);

// `toggle_history_star` {id} → {id, is_starred}.
AppResult<Json> toggle_history_star(HistoryDb& db, const Json& params);

// `update_history_text` {id, text} → {id, text}. Only `text` changes.
AppResult<Json> update_history_text(HistoryDb& db, const Json& params);

// `clear_history` {delete_files (true)} → {deleted}. The recordings of the
// removed entries are deleted only once the rows are gone, so a failed
// DELETE leaves every entry with its recording.
AppResult<Json> clear_history(HistoryDb& db, const Json& params, const std::filesystem::path& recordings_dir);

// `clear_stats` → {success: true}: zeroes the running statistics and stamps
// last_reset with today's local date; first_use stays.
AppResult<Json> clear_stats(HistoryDb& db, const LocalClock& clock = system_local_clock());

// `get_history_full_text` → {text, count}: the trimmed non-blank texts,
// newest first, joined by one blank line; count is every entry read.
// Blocking: runs on the blocking pool.
AppResult<Json> get_history_full_text(HistoryDb& db);

// `read_history_audio` {id} → {data: Base64 of the file, mime: "audio/wav"},
// for a recording inside `recordings_dir` only (read_entry_audio).
AppResult<Json> read_history_audio(HistoryDb& db, const Json& params, const std::filesystem::path& recordings_dir);

}  // namespace brimvale::engine::history
