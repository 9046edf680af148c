#include "engine/history/history_add.hpp"

#include "app_handle.hpp"
#include "engine/history/history_db.hpp"
#include "engine/unicode_text.hpp"
#include "log.hpp"

#include <fmt/format.h>

#include <chrono>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_add";

// Local date of today and of the instant one day later: the half-open text
// range [today, tomorrow) selects exactly the timestamps of today.
std::pair<std::string, std::string> today_and_tomorrow(const LocalClock& clock) {
    const auto now = clock.now();
    return {local_date(clock, now), local_date(clock, now + std::chrono::seconds(86400))};
}

std::string read_text(Statement& q) { return q.column_text(0); }
std::int64_t read_int(Statement& q) { return q.column_int64(0); }
double read_real(Statement& q) { return q.column_double(0); }

}  // namespace

std::uint64_t count_words(std::string_view text) { return unicode_text::split_words(text).size(); }

std::uint64_t count_chars(std::string_view text) { return unicode_text::char_count(text); }

tl::expected<InsertedEntry, std::string> insert_history_entry(const NewHistoryEntry& entry, const LocalClock& clock) {
    auto stored = with_history_db([&](Connection& db) -> tl::expected<std::int64_t, std::string> {
        const std::string timestamp = local_timestamp(clock, clock.now());
        auto insert = db.prepare(
            "INSERT INTO transcriptions (timestamp, text, language, duration_secs, model_id, service, audio_path, "
            "segments, raw_text, llm_mode, llm_provider, llm_model) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        if (!insert) return tl::unexpected(fmt::format("Failed to insert history entry: {}", insert.error()));
        auto& st = *insert;
        auto bound = st.bind_all(timestamp, entry.text, entry.language, entry.duration_secs, entry.model_id,
                                 entry.service, entry.audio_path, entry.segments, entry.raw_text, entry.llm_mode,
                                 entry.llm_provider, entry.llm_model);
        if (!bound) return tl::unexpected(fmt::format("Failed to insert history entry: {}", bound.error()));
        if (auto ran = st.run(); !ran) {
            return tl::unexpected(fmt::format("Failed to insert history entry: {}", ran.error()));
        }
        const auto id = db.last_insert_rowid();
        log::info(kLogTarget, "History: inserted entry id={}", id);
        return id;
    });
    if (!stored) return tl::unexpected(stored.error());
    return InsertedEntry{*stored, increment_stats(entry.text, entry.duration_secs, clock)};
}

std::optional<std::string> increment_stats(std::string_view text, double duration_secs, const LocalClock& clock) {
    const auto words = static_cast<std::int64_t>(count_words(text));
    const auto chars = static_cast<std::int64_t>(count_chars(text));

    auto held = lock_history_db();
    if (!held) return std::string(kHistoryDbNotInitialized);
    Connection& db = *held.connection();

    // Today from the clock now, not from the entry's stamp: when midnight
    // passed in between, the record check counts the new day.
    const auto [today, tomorrow] = today_and_tomorrow(clock);

    auto tx = Transaction::begin(db);
    if (!tx) return fmt::format("Failed to start stats transaction: {}", tx.error());
    // Any early return below rolls the statistics back through `tx`.

    // Reads that fail fall back to a default; only failed writes warn.
    const auto first_use =
        query_value_or(db, std::string(), read_text, "SELECT first_use FROM stats_accumulator WHERE id = 1");
    if (first_use.empty()) {
        if (auto set = run_statement(db, "UPDATE stats_accumulator SET first_use = ?1 WHERE id = 1", today); !set) {
            return fmt::format("Failed to set first_use: {}", set.error());
        }
    }

    if (auto added = run_statement(db,
                                   "UPDATE stats_accumulator SET total_count = total_count + 1, "
                                   "total_duration = total_duration + ?1, total_words = total_words + ?2, "
                                   "total_chars = total_chars + ?3 WHERE id = 1",
                                   duration_secs, words, chars);
        !added) {
        return fmt::format("Failed to increment stats: {}", added.error());
    }

    const auto today_count = query_value_or(db, std::int64_t{0}, read_int,
                                     "SELECT COUNT(*) FROM transcriptions WHERE timestamp >= ?1 AND timestamp < ?2",
                                     today, tomorrow);
    const auto record_count =
        query_value_or(db, std::int64_t{0}, read_int, "SELECT record_count FROM stats_accumulator WHERE id = 1");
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

    if (auto committed = tx->commit(); !committed) {
        return fmt::format("Failed to commit stats transaction: {}", committed.error());
    }
    return std::nullopt;
}

void publish_history_insert(const tl::expected<InsertedEntry, std::string>& outcome, const EventEmitter& emit) {
    const EventEmitter& send = emit ? emit : EventEmitter(app::emit_event);
    if (outcome) {
        log::info(kLogTarget, "History entry saved: id={}", outcome->id);
        if (outcome->stats_warning) log::warn(kLogTarget, "Failed to increment stats: {}", *outcome->stats_warning);
        send("bv:history_entry_added", nlohmann::json{{"id", outcome->id}});
    } else {
        log::warn(kLogTarget, "Failed to save history entry: {}", outcome.error());
        send("bv:history_save_failed", nlohmann::json{{"error", outcome.error()}});
    }
}

}  // namespace brimvale::engine::history
