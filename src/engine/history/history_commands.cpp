/*
 * Answers history requests by checking the parameters, running SQL on the shared connection and
 * building a JSON reply. Parameter errors are returned before the database is touched. The SQL
 * mostly runs in a lambda given to with_history_db, which holds the database lock until the lambda
 * returns, so a lambda must use the Connection it is handed and not a function that takes the
 * HistoryDb and locks it again. Lambdas report failures as plain strings, which become engine
 * errors on the way out. Where a recording goes with its row, the path is read first, the row
 * deleted second and the file removed last.
 */
#include "engine/history/history_commands.hpp"

#include "engine/history/history_db.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history/history_params.hpp"
#include "engine/profiles/png_encoder.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_db";
constexpr auto kAudioMime = "audio/wav";
constexpr std::string_view kFullTextSeparator = "\n\n";

AppError engine_error(std::string message) { return AppError::engine(std::move(message)); }

// The answer of an operation that reports its failure as a plain text.
template <typename T>
AppResult<T> as_engine(tl::expected<T, std::string> value) {
    if (!value) return tl::unexpected(engine_error(std::move(value.error())));
    return std::move(*value);
}

tl::expected<Json, std::string> read_page(HistoryDb& history, std::optional<std::int64_t> cursor, std::uint32_t limit,
                                          bool starred_only) {
    return with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        auto query = get_entries(db, page_query_sql(cursor.has_value(), starred_only));
        if (!query) return tl::unexpected(query.error());
        // The values follow the placeholders of the chosen SQL: the cursor comes before the limit,
        // and without a cursor the limit is the first and only value. A change to page_query_sql's
        // placeholders has to be matched here.
        auto bound = cursor ? query->bind_all(*cursor, std::int64_t{limit}) : query->bind_all(std::int64_t{limit});
        if (!bound) return tl::unexpected(fmt::format("Failed to query entries: {}", bound.error()));
        auto entries = read_entry_rows(*query, "Failed to query entries", "Failed to collect entries");
        if (!entries) return tl::unexpected(entries.error());
        // Fullness is judged from the row count alone: 50 rows for a limit of 50 give has_more
        // true even if nothing is left after them, while 12 rows give false. The cursor for the
        // next request is the id of the last row on this page.
        return Json{{"entries", history_entries_to_json(*entries)},
                    {"has_more", entries->size() == limit},
                    {"next_cursor", entries->empty() ? Json(nullptr) : Json(entries->back().id)}};
    });
}

// The number of entries, or nothing when it cannot be counted.
std::optional<std::int64_t> count_entries(HistoryDb& db) {
    // Takes the lock itself, so it may run only after read_page has let go of it; called from
    // inside a with_history_db lambda it would lock a mutex its own thread already holds. Going
    // around with_history_db also means that a failed count does not start the replacement of a
    // damaged database.
    auto held = lock_history_db(db);
    if (!held) return std::nullopt;
    // The result type is an optional so that a failed count stays distinct from a real count of 0.
    return query_value_or<std::optional<std::int64_t>>(
        *held.connection(), std::nullopt, [](Statement& q) { return q.column_int64(0); },
        "SELECT COUNT(*) FROM transcriptions");
}

// Has to run before the rows are deleted, because the table is the source of these paths. NULL
// paths, from entries without a recording, are filtered out by the query.
tl::expected<std::vector<std::string>, std::string> collect_audio_paths(Connection& db) {
    auto query = db.prepare("SELECT audio_path FROM transcriptions WHERE audio_path IS NOT NULL");
    if (!query) return tl::unexpected(fmt::format("Failed to prepare clear_all query: {}", query.error()));
    std::vector<std::string> paths;
    // Tells a query that never worked from one that broke midway. An error on the first step is
    // returned, and clear_history then stops before deleting anything; an error on the fourth step
    // keeps what the first three rows gave.
    for (bool first = true;; first = false) {
        auto row = query->step();
        if (!row) {
            if (first) return tl::unexpected(fmt::format("Failed to query audio paths: {}", row.error()));
            break;  // the rest cannot be read: those recordings stay
        }
        if (!*row) break;
        // A path that is not text cannot be read and is skipped.
        if (query->column_type(0) == Statement::ColumnType::Text) paths.push_back(query->column_text(0));
    }
    return paths;
}

}  // namespace

AppResult<Json> get_history(HistoryDb& db, const Json& params) {
    // The parsers answer in two layers: the outer one holds an error for a rejected value, the
    // inner one is empty when the parameter counts as missing. That is why the value itself is
    // reached with two dereferences.
    const auto cursor = optional_int(params, "cursor");
    if (!cursor) return tl::unexpected(cursor.error());
    // Entry ids start at 1: a negative cursor points nowhere.
    if (*cursor && **cursor < 0) return tl::unexpected(router::invalid_param("cursor", "a non-negative integer"));
    const auto limit_param = optional_limit(params, "limit");
    if (!limit_param) return tl::unexpected(limit_param.error());
    const auto starred_param = optional_bool(params, "starred_only");
    if (!starred_param) return tl::unexpected(starred_param.error());
    const std::uint32_t limit = limit_param->value_or(kDefaultHistoryPageSize);
    const bool starred_only = starred_param->value_or(false);

    auto page = read_page(db, *cursor, limit, starred_only);
    if (!page) return tl::unexpected(engine_error(std::move(page.error())));
    std::optional<std::int64_t> total;
    // The lock was free between reading the page and this count, so an entry added or removed in
    // that gap shows up in the total but not in the page.
    if (!starred_only) total = count_entries(db);
    (*page)["total"] = total ? Json(*total) : Json(nullptr);
    return std::move(*page);
}

AppResult<Json> delete_history_entry(HistoryDb& history, const Json& params,
                                     const std::filesystem::path& recordings_dir) {
    const auto id = required_id(params);
    if (!id) return tl::unexpected(id.error());
    return as_engine(with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        // Wraps every failure of the lookup, including a failed prepare or bind, as "Entry not
        // found (id=7): <reason>". Nothing has been changed yet when it is used.
        auto not_found = [&](const std::string& error) {
            return tl::unexpected(fmt::format("Entry not found (id={}): {}", *id, error));
        };
        // Declared outside the block so that the path outlives the SELECT statement, which is
        // destroyed at the closing brace, before the DELETE runs on the same connection.
        std::optional<std::string> audio_path;
        {
            auto query = db.prepare("SELECT audio_path FROM transcriptions WHERE id = ?1");
            if (!query) return not_found(query.error());
            if (auto bound = query->bind(1, *id); !bound) return not_found(bound.error());
            auto row = query->step();
            if (!row) return not_found(row.error());
            if (!*row) return not_found("Query returned no rows");
            const auto type = query->column_type(0);
            // NULL is valid and means an entry without a recording. A number or a blob ends the
            // command here, with the row still in place.
            if (type != Statement::ColumnType::Text && type != Statement::ColumnType::Null) {
                return not_found("Invalid column type at index: 0, name: audio_path");
            }
            audio_path = query->column_optional_text(0);
        }
        if (auto deleted = run_statement(db, "DELETE FROM transcriptions WHERE id = ?1", *id); !deleted) {
            return tl::unexpected(fmt::format("Failed to delete entry id={}: {}", *id, deleted.error()));
        }
        // The lock keeps out other threads of this program but not other processes, so the row
        // found above can still be gone by now. Returning here also leaves the recording alone.
        if (db.changes() == 0) return tl::unexpected(fmt::format("Entry not found (id={})", *id));
        // The path is empty for an entry without a recording. Whatever comes of the file removal,
        // the command answers success, since the row is already deleted.
        delete_entry_audio(audio_path, recordings_dir);
        log::info(kLogTarget, "History: deleted entry id={}", *id);
        return Json{{"success", true}};
    }));
}

AppResult<Json> toggle_history_star(HistoryDb& history, const Json& params) {
    const auto id = required_id(params);
    if (!id) return tl::unexpected(id.error());
    return as_engine(with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        // Flipping inside one UPDATE turns 0 into 1 and 1 into 0 without a separate read
        // beforehand, so no other writer can slip in between reading and writing the star.
        if (auto toggled = run_statement(db, "UPDATE transcriptions SET is_starred = 1 - is_starred WHERE id = ?1", *id);
            !toggled) {
            return tl::unexpected(fmt::format("Failed to toggle star for id={}: {}", *id, toggled.error()));
        }
        if (db.changes() == 0) return tl::unexpected(fmt::format("Entry not found (id={})", *id));
        // Reads the stored value back, so that the reply shows what the table now holds. An error
        // from here on is reported after the UPDATE has already succeeded.
        auto query = db.prepare("SELECT is_starred FROM transcriptions WHERE id = ?1");
        auto read_error = [](const std::string& error) {
            return tl::unexpected(fmt::format("Failed to read updated star value: {}", error));
        };
        if (!query) return read_error(query.error());
        if (auto bound = query->bind(1, *id); !bound) return read_error(bound.error());
        auto row = query->step();
        if (!row) return read_error(row.error());
        if (!*row) return read_error("Query returned no rows");
        const bool starred = query->column_int64(0) != 0;
        log::info(kLogTarget, "History: toggled star for id={} -> {}", *id, starred);
        return Json{{"id", *id}, {"is_starred", starred}};
    }));
}

AppResult<Json> update_history_text(HistoryDb& history, const Json& params) {
    const auto id = required_id(params);
    if (!id) return tl::unexpected(id.error());
    const auto text = param_str(params, "text");
    if (!text) return tl::unexpected(AppError::command("Missing 'text' parameter"));
    return as_engine(with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        // The arguments are bound by placeholder number, not by their place in the SQL text: the
        // id is ?1 and the text is ?2.
        if (auto updated = run_statement(db, "UPDATE transcriptions SET text = ?2 WHERE id = ?1", *id, *text);
            !updated) {
            return tl::unexpected(fmt::format("Failed to update text for id={}: {}", *id, updated.error()));
        }
        // SQLite counts a matched row as changed even when the new text equals the old one, so 0
        // means that no entry has this id.
        if (db.changes() == 0) return tl::unexpected(fmt::format("Entry not found (id={})", *id));
        // Logs the length only, which keeps the dictated text out of the log.
        log::info(kLogTarget, "History: updated text for id={} ({} chars)", *id, text::char_count(*text));
        return Json{{"id", *id}, {"text", *text}};
    }));
}

AppResult<Json> clear_history(HistoryDb& history, const Json& params, const std::filesystem::path& recordings_dir) {
    const auto delete_param = optional_bool(params, "delete_files");
    if (!delete_param) return tl::unexpected(delete_param.error());
    const bool delete_files = delete_param->value_or(true);
    return as_engine(with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        std::vector<std::string> paths;
        // With delete_files false the list stays empty, so the rows go and their recordings stay
        // on disk.
        if (delete_files) {
            auto collected = collect_audio_paths(db);
            if (!collected) return tl::unexpected(collected.error());
            paths = std::move(*collected);
        }
        if (auto cleared = db.exec("DELETE FROM transcriptions"); !cleared) {
            return tl::unexpected(fmt::format("Failed to clear history: {}", cleared.error()));
        }
        // Read straight after the DELETE, because the INSERT that rebuilds the index would
        // overwrite the count.
        const std::int64_t deleted = db.changes();
        // Only now that the rows are gone: a failed DELETE keeps every
        // entry together with its recording.
        for (const auto& path : paths) delete_entry_audio(path, recordings_dir);
        // The search index keeps deleted terms until it is rebuilt, SQLite
        // keeps freed pages and the WAL old ones: rebuild the index and the
        // file so the size drops and the deleted texts are not left readable.
        if (auto reindexed = db.exec("INSERT INTO transcriptions_fts (transcriptions_fts) VALUES ('rebuild')");
            !reindexed) {
            // From here on failures are only logged: the rows are already gone, so the caller
            // still gets the number deleted.
            log::warn(kLogTarget, "History: rebuilding the search index after clearing failed: {}", reindexed.error());
        }
        // SQLite refuses VACUUM inside a transaction, so this lambda must not open one around its
        // steps. In WAL mode the compacted pages land in the WAL first; the checkpoint then moves
        // them into the database file and cuts the WAL to zero length, which is why it follows a
        // successful VACUUM only.
        if (auto compacted = db.exec("VACUUM"); !compacted) {
            log::warn(kLogTarget, "History: compacting after clearing failed: {}", compacted.error());
        } else if (auto checkpoint = db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint) {
            log::warn(kLogTarget, "History: WAL checkpoint after clearing failed: {}", checkpoint.error());
        }
        log::info(kLogTarget, "History: cleared all entries (deleted={})", deleted);
        return Json{{"deleted", deleted}};
    }));
}

AppResult<Json> clear_stats(HistoryDb& history, const LocalClock& clock) {
    const std::string today = local_date(clock, clock.now());
    return as_engine(with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        // One UPDATE resets the totals, the record and the reset date together, so a failure
        // leaves all the old figures in place.
        auto reset = run_statement(db,
                                   "UPDATE stats_accumulator SET total_count = 0, total_duration = 0.0, "
                                   "total_words = 0, total_chars = 0, record_count = 0, record_date = '', "
                                   "record_duration = 0.0, last_reset = ?1 WHERE id = 1",
                                   today);
        if (!reset) return tl::unexpected(fmt::format("Failed to clear stats: {}", reset.error()));
        log::info(kLogTarget, "Stats accumulator cleared");
        return Json{{"success", true}};
    }));
}

AppResult<Json> get_history_full_text(HistoryDb& db) {
    auto entries = read_all_entries(db);
    if (!entries) return tl::unexpected(engine_error(std::move(entries.error())));
    std::string joined;
    for (const auto& entry : *entries) {
        const auto text = text::trim(entry.text);
        if (text.empty()) continue;
        // Added only before a second or later text, so the result neither starts nor ends with a
        // separator. Texts "a", "  " and "b" give "a", a blank line and "b", with a count of 3
        // because the blank entry is still counted.
        if (!joined.empty()) joined += kFullTextSeparator;
        joined += text;
    }
    return Json{{"text", std::move(joined)}, {"count", entries->size()}};
}

AppResult<Json> read_history_audio(HistoryDb& db, const Json& params, const std::filesystem::path& recordings_dir) {
    const auto id = required_id(params);
    if (!id) return tl::unexpected(id.error());
    // The entry is loaded first because the recording is found through the stored entry; the
    // caller supplies just an id and cannot name a file.
    auto entry = get_history_entry(db, *id);
    if (!entry) return tl::unexpected(engine_error(std::move(entry.error())));
    auto bytes = read_entry_audio(*entry, recordings_dir);
    // Passed on unchanged, unlike the lookup error above, because read_entry_audio already answers
    // with an AppError.
    if (!bytes) return tl::unexpected(bytes.error());
    // JSON strings cannot carry raw bytes, hence Base64. The mime type is a constant and is not
    // worked out from the file.
    return Json{{"data", profiles::base64_encode(*bytes)}, {"mime", kAudioMime}};
}

}  // namespace brimvale::engine::history
