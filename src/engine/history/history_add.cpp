/*
 * Stores a finished dictation as a row of transcriptions and moves the totals and record day in
 * the single stats_accumulator row. An insert runs through insert_history_entry_coded, insert_once
 * and insert_on, which opens a transaction, writes the row and then updates the statistics inside
 * a savepoint. The row has to come first, because the record check counts today's stored rows.
 * increment_stats runs the same statistics step in a transaction of its own, without storing a
 * row. Statistics failures travel as warning text beside the new id, and publish_history_insert
 * turns the final outcome into log lines and an event.
 */
#include "engine/history/history_add.hpp"

#include "engine/history/history_db.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <chrono>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_add";

// Local date of today and of the instant one day later: the half-open text
// range [today, tomorrow) selects exactly the timestamps of today.
std::pair<std::string, std::string> today_and_tomorrow(const LocalClock& clock) {
    // The clock is read once, so both dates derive from the same instant. At 10:30 on 15 January
    // 2026 the pair is "2026-01-15" and "2026-01-16"; a stamp such as
    // "2026-01-15T10:30:00.123+03:00" sorts after the first, being longer with the same prefix,
    // and before the second.
    const auto now = clock.now();
    return {local_date(clock, now), local_date(clock, now + std::chrono::seconds(86400))};
}

// Readers handed to query_value_or. Each takes column 0, so a query used with them must put its
// value first in the SELECT list.
std::string read_text(Statement& q) { return q.column_text(0); }
std::int64_t read_int(Statement& q) { return q.column_int64(0); }
double read_real(Statement& q) { return q.column_double(0); }

}  // namespace

std::uint64_t count_words(std::string_view text) { return text::split_words(text).size(); }

std::uint64_t count_chars(std::string_view text) { return text::char_count(text); }

namespace {

tl::expected<std::int64_t, std::string> insert_row(Connection& db, const NewHistoryEntry& entry,
                                                   const LocalClock& clock) {
    // Stamped here, not by the caller, so an entry stored on a second attempt carries the time of
    // that attempt.
    const std::string timestamp = local_timestamp(clock, clock.now());
    auto insert = db.prepare(
        "INSERT INTO transcriptions (timestamp, text, language, duration_secs, model_id, service, audio_path, "
        "segments, raw_text, llm_mode, llm_provider, llm_model) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!insert) return tl::unexpected(fmt::format("Failed to insert history entry: {}", insert.error()));
    auto& st = *insert;
    // The arguments follow the order of ?1 to ?12, which is the order of the column list. A new
    // column has to be added at the same position in all three places.
    auto bound = st.bind_all(timestamp, entry.text, entry.language, entry.duration_secs, entry.model_id, entry.service,
                             entry.audio_path, entry.segments, entry.raw_text, entry.llm_mode, entry.llm_provider,
                             entry.llm_model);
    if (!bound) return tl::unexpected(fmt::format("Failed to insert history entry: {}", bound.error()));
    if (auto ran = st.run(); !ran) return tl::unexpected(fmt::format("Failed to insert history entry: {}", ran.error()));
    // Read straight after the insert on the same connection, before another insert could change
    // the value.
    return db.last_insert_rowid();
}

// The statistics' share of one stored entry, inside the caller's transaction.
// Answers the warning text of the step that failed, or nothing.
std::optional<std::string> add_to_stats(Connection& db, std::string_view text, double duration_secs,
                                        const LocalClock& clock) {
    // SQLite integers are signed 64-bit, hence the casts. "Hello  big world" with two spaces after
    // the first word adds 3 words, since a run of spaces separates only once, and 16 characters,
    // since both spaces count.
    const auto words = static_cast<std::int64_t>(count_words(text));
    const auto chars = static_cast<std::int64_t>(count_chars(text));
    // Today from the clock now, not from the entry's stamp: when midnight
    // passed in between, the record check counts the new day.
    const auto [today, tomorrow] = today_and_tomorrow(clock);

    // Reads that fail fall back to a default; only failed writes warn.
    const auto first_use =
        query_value_or(db, std::string(), read_text, "SELECT first_use FROM stats_accumulator WHERE id = 1");
    if (first_use.empty()) {
        // A return here or from a later step can leave earlier updates of this function in place.
        // The caller must undo them, either with its savepoint or by dropping its transaction.
        if (auto set = run_statement(db, "UPDATE stats_accumulator SET first_use = ?1 WHERE id = 1", today); !set) {
            return fmt::format("Failed to set first_use: {}", set.error());
        }
    }

    // The sums are computed inside the UPDATE, so no total is read into C++ and written back.
    if (auto added = run_statement(db,
                                   "UPDATE stats_accumulator SET total_count = total_count + 1, "
                                   "total_duration = total_duration + ?1, total_words = total_words + ?2, "
                                   "total_chars = total_chars + ?3 WHERE id = 1",
                                   duration_secs, words, chars);
        !added) {
        return fmt::format("Failed to increment stats: {}", added.error());
    }

    // This counts rows still stored, so entries deleted today no longer help towards a record,
    // while total_count keeps them. The row just inserted is visible because it was written on
    // this same connection.
    const auto today_count = query_value_or(db, std::int64_t{0}, read_int,
                                            "SELECT COUNT(*) FROM transcriptions WHERE timestamp >= ?1 AND timestamp < ?2",
                                            today, tomorrow);
    const auto record_count =
        query_value_or(db, std::int64_t{0}, read_int, "SELECT record_count FROM stats_accumulator WHERE id = 1");
    // Strictly greater, so a day that only equals the record leaves the earlier date standing.
    // With a record of 5, today's fifth entry changes nothing and the sixth writes 6, today's date
    // and the summed seconds of all six. Further entries today then move the record again.
    if (today_count > record_count) {
        const double today_secs = query_value_or(
            db, 0.0, read_real,
            "SELECT COALESCE(SUM(duration_secs), 0.0) FROM transcriptions WHERE timestamp >= ?1 AND timestamp < ?2",
            today, tomorrow);
        if (auto moved = run_statement(db,
                                       "UPDATE stats_accumulator SET record_count = ?1, record_date = ?2, "
                                       "record_duration = ?3 WHERE id = 1",
                                       today_count, today, today_secs);
            !moved) {
            return fmt::format("Failed to update record day: {}", moved.error());
        }
    }
    return std::nullopt;
}

// add_to_stats inside a savepoint: a failed step undoes the statistics only.
std::optional<std::string> add_to_stats_or_undo(Connection& db, std::string_view text, double duration_secs,
                                                const LocalClock& clock) {
    if (auto opened = db.exec("SAVEPOINT stats"); !opened) {
        return fmt::format("Failed to start stats transaction: {}", opened.error());
    }
    auto warning = add_to_stats(db, text, duration_secs, clock);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed after
    // success and failure alike. The history row was written before the savepoint and is
    // untouched.
    if (warning) (void)db.exec("ROLLBACK TO stats");
    (void)db.exec("RELEASE stats");
    return warning;
}

}  // namespace

namespace {
tl::expected<InsertedEntry, std::string> insert_once(HistoryDb& history, const NewHistoryEntry& entry,
                                                     const LocalClock& clock, int& failure_code);
tl::expected<InsertedEntry, std::string> insert_on(Connection& db, const NewHistoryEntry& entry,
                                                   const LocalClock& clock);
}  // namespace

tl::expected<InsertedEntry, InsertFailure> insert_history_entry_coded(HistoryDb& db, const NewHistoryEntry& entry,
                                                                      const LocalClock& clock) {
    // Taken before the first attempt, so that a changed count afterwards shows the database was
    // replaced meanwhile. Only then is a failed insert repeated, and only once; other failures go
    // straight back to the caller.
    const auto resets_before = history_db_resets();
    int failure_code = 0;
    auto inserted = insert_once(db, entry, clock, failure_code);
    // A damaged database was replaced by a fresh one: the entry goes there.
    if (!inserted && history_db_resets() != resets_before) inserted = insert_once(db, entry, clock, failure_code);
    if (inserted) return std::move(*inserted);
    // insert_once clears the code on entry, so after a repeat the busy flag describes the second
    // attempt, not the first.
    return tl::unexpected(InsertFailure{std::move(inserted.error()), is_busy_code(failure_code)});
}

tl::expected<InsertedEntry, std::string> insert_history_entry(HistoryDb& db, const NewHistoryEntry& entry,
                                                              const LocalClock& clock) {
    auto inserted = insert_history_entry_coded(db, entry, clock);
    if (inserted) return std::move(*inserted);
    return tl::unexpected(std::move(inserted.error().message));
}

namespace {

tl::expected<InsertedEntry, std::string> insert_once(HistoryDb& history, const NewHistoryEntry& entry,
                                                     const LocalClock& clock, int& failure_code) {
    failure_code = 0;
    return with_history_db(history, [&](Connection& db) -> tl::expected<InsertedEntry, std::string> {
        auto stored = insert_on(db, entry, clock);
        // The code is fetched inside the callback, while this call still has the connection. If
        // the callback never runs, the code stays 0.
        if (!stored) failure_code = db.last_failure_code();
        return stored;
    });
}

tl::expected<InsertedEntry, std::string> insert_on(Connection& db, const NewHistoryEntry& entry,
                                                   const LocalClock& clock) {
    // The row and its statistics commit together: a crash between them
    // would leave the totals behind the rows for good.
    std::string commit_error;
    {
        // This transaction lives in its own block so that, after a failed commit, its destructor
        // rolls it back before the second one begins. SQLite does not nest BEGIN, and a commit
        // refused by a deferred constraint leaves the transaction open.
        auto tx = Transaction::begin(db);
        if (!tx) return tl::unexpected(fmt::format("Failed to insert history entry: {}", tx.error()));
        auto id = insert_row(db, entry, clock);
        if (!id) return tl::unexpected(id.error());
        // A warning does not stop the commit: the savepoint has already dropped the partial
        // statistics, and the row is still to be kept.
        auto warning = add_to_stats_or_undo(db, entry.text, entry.duration_secs, clock);
        auto committed = tx->commit();
        if (committed) {
            log::info(kLogTarget, "History: inserted entry id={}", *id);
            return InsertedEntry{*id, std::move(warning)};
        }
        commit_error = committed.error();
    }
    // The statistics broke the commit (a deferred constraint): the entry
    // is stored on its own and the statistics failure comes back as the warning.
    auto tx = Transaction::begin(db);
    // The cause of the failed commit is not examined here. If it also affects the row alone, one
    // of the steps below fails too and the entry is reported as not stored.
    if (!tx) return tl::unexpected(fmt::format("Failed to insert history entry: {}", tx.error()));
    // The first row was rolled back, so this insert yields a new id and timestamp, and the id from
    // the block above must not be used.
    auto id = insert_row(db, entry, clock);
    if (!id) return tl::unexpected(id.error());
    if (auto committed = tx->commit(); !committed) {
        return tl::unexpected(fmt::format("Failed to insert history entry: {}", committed.error()));
    }
    log::info(kLogTarget, "History: inserted entry id={}", *id);
    return InsertedEntry{*id, fmt::format("Failed to commit stats transaction: {}", commit_error)};
}

}  // namespace

std::optional<std::string> increment_stats(HistoryDb& history, std::string_view text, double duration_secs,
                                           const LocalClock& clock) {
    // Declared before `tx`, so it is destroyed after it: a rollback on an early return still
    // happens under the lock.
    auto held = lock_history_db(history);
    if (!held) return std::string(kHistoryDbNotInitialized);
    Connection& db = *held.connection();
    auto tx = Transaction::begin(db);
    if (!tx) return fmt::format("Failed to start stats transaction: {}", tx.error());
    // An early return rolls the statistics back through `tx`.
    if (auto warning = add_to_stats(db, text, duration_secs, clock)) return warning;
    if (auto committed = tx->commit(); !committed) {
        return fmt::format("Failed to commit stats transaction: {}", committed.error());
    }
    return std::nullopt;
}

void publish_history_insert(const tl::expected<InsertedEntry, std::string>& outcome, Events& events) {
    if (outcome) {
        log::info(kLogTarget, "History entry saved: id={}", outcome->id);
        // A statistics warning is only logged. Listeners still get the added event, because the
        // entry itself is stored.
        if (outcome->stats_warning) log::warn(kLogTarget, "Failed to increment stats: {}", *outcome->stats_warning);
        events.emit("bv:history_entry_added", nlohmann::json{{"id", outcome->id}});
    } else {
        log::warn(kLogTarget, "Failed to save history entry: {}", outcome.error());
        events.emit("bv:history_save_failed", nlohmann::json{{"error", outcome.error()}});
    }
}

}  // namespace brimvale::engine::history
