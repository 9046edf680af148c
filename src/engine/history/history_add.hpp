#pragma once
// Storing one finished dictation and moving the running statistics
// (stats_accumulator), which keep counting entries after they are deleted.

#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"
#include "app/events.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::history {

// One dictation to store; the database adds the id and the timestamp.
struct NewHistoryEntry {
    std::string text;
    std::string language;
    double duration_secs = 0.0;  // seconds of audio
    std::string model_id;
    std::string service;
    std::optional<std::string> audio_path;
    std::optional<std::string> segments;  // JSON text of the result's segments
    std::optional<std::string> raw_text;  // text before LLM post-processing
    std::optional<std::string> llm_mode;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
};

// A stored entry: its id, and the text of a failed statistics update when the
// row was stored but the statistics were not moved.
struct InsertedEntry {
    std::int64_t id = 0;
    std::optional<std::string> stats_warning;
};

// Words of a text: maximal runs of characters that are not Unicode
// White_Space. Invalid UTF-8 bytes count as one character each.
std::uint64_t count_words(std::string_view text);
// Unicode code points of a text (not bytes, not UTF-16 units).
std::uint64_t count_chars(std::string_view text);

// Why insert_history_entry stored no row: the error text, and whether the
// database was only locked by another connection past the busy time-out (the
// same insert can succeed later).
struct InsertFailure {
    std::string message;
    bool busy = false;
};

// Stores `entry` stamped with the local time and adds it to the running
// statistics, both under one hold of the lock of `db`. Errors, when no row was stored: kHistoryDbNotInitialized,
// "Failed to insert history entry: <error>". The row and the statistics are
// written in one transaction; a failed statistics update rolls back only the
// statistics (or, failing at the commit, the entry is stored on its own) and
// comes back as the warning. When the database turned out damaged and was
// replaced by a fresh one (replace_damaged_history_db), the entry is stored
// there. Blocking:
// run it on the blocking pool.
tl::expected<InsertedEntry, std::string> insert_history_entry(HistoryDb& db, const NewHistoryEntry& entry,
                                                              const LocalClock& clock = system_local_clock());
// insert_history_entry, telling a locked database from other failures.
tl::expected<InsertedEntry, InsertFailure> insert_history_entry_coded(HistoryDb& db, const NewHistoryEntry& entry,
                                                                      const LocalClock& clock = system_local_clock());

// Adds one stored entry to stats_accumulator of `history`: the totals,
// first_use, and the record day when today's stored entries now outnumber
// the record. Answers the warning text of the step that failed, or nothing.
std::optional<std::string> increment_stats(HistoryDb& history, std::string_view text, double duration_secs,
                                           const LocalClock& clock = system_local_clock());

// Logs the outcome of insert_history_entry and announces it to `events`:
// `bv:history_entry_added` {"id"} for a stored entry (with a WARN for a
// statistics warning), `bv:history_save_failed` {"error"} otherwise.
void publish_history_insert(const tl::expected<InsertedEntry, std::string>& outcome, Events& events);

}  // namespace brimvale::engine::history
