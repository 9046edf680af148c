/*
 * Deletes history entries that are too old or too many, together with their recordings, and first
 * decides whether the clock can be believed for deleting by age. The startup and periodic passes
 * judge the clock, then clean by age, then by count. Each cleanup runs inside with_history_db,
 * gathers the audio paths while the rows still exist, deletes the rows, and removes the files
 * last. The one-row retention_clock table carries the last believed reading and the start of a
 * doubt from one pass to the next. The startup pass alone retries after database corruption.
 */
#include "engine/history/history_retention.hpp"

#include "engine/history/history_db.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_retention";

// Ids bound per DELETE statement: far below SQLite's limit on the parameters
// of one statement (32766 by default, as low as 999 in older builds).
constexpr std::size_t kDeleteIdsPerStatement = 500;

constexpr std::int64_t kSecondsPerDay = 86400;

namespace fs = std::filesystem;
using Counts = tl::expected<CleanupCounts, std::string>;

// Compares whole path components, so "/rec-old/a.wav" does not count as under "/rec", which a
// plain prefix test would accept. Nothing is resolved here: both paths must already be canonical,
// or ".." and links would defeat the comparison.
bool lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator yields an empty last element
        if (p == path.end() || *p != *r) return false;
    }
    // At least one component must remain beyond the root, so the root does not lie under itself
    // and can't be chosen for deletion.
    return p != path.end();
}

// The cutoff instant for an age, kept within the clock's range (with a day to
// spare so that adding a local offset cannot overflow either).
TimePoint age_cutoff(TimePoint now, std::uint64_t max_age_days) {
    using namespace std::chrono;
    // The lowest second the clock type can hold, plus the spare day. With a 64-bit nanosecond
    // clock that is -9223372036 + 86400 = -9223285636.
    const auto earliest = duration_cast<seconds>(TimePoint::duration::min()).count() + kSecondsPerDay;
    const auto now_s = duration_cast<seconds>(now.time_since_epoch()).count();
    const auto reach_days = static_cast<std::uint64_t>((now_s - earliest) / kSecondsPerDay);
    // Tested before the multiplication below, which a huge setting would overflow. With a
    // nanosecond clock and now at 1700000000 s, the reach is 10923285636 / 86400 = 126426 whole
    // days; that age or a greater one gets the earliest instant.
    if (max_age_days >= reach_days) return TimePoint(duration_cast<TimePoint::duration>(seconds(earliest)));
    return now - seconds(static_cast<std::int64_t>(max_age_days) * kSecondsPerDay);
}

// The unstarred rows past the cutoff ?1, given now ?2: those stamped before
// the cutoff, and those stamped after now whose next row (by id, so written
// later) that is not stamped after now is itself before the cutoff.
constexpr std::string_view kAgedOutRows =
    "is_starred = 0 AND (timestamp < ?1 OR (timestamp > ?2 AND (SELECT later.timestamp FROM transcriptions later "
    "WHERE later.id > transcriptions.id AND later.timestamp <= ?2 ORDER BY later.id LIMIT 1) < ?1))";

// The last trusted pass and the first doubted reading since, in seconds
// since the epoch; one row at most.
constexpr std::string_view kClockTable =
    "CREATE TABLE IF NOT EXISTS retention_clock (id INTEGER PRIMARY KEY CHECK (id = 1), last_run INTEGER, "
    "doubt_since INTEGER)";

std::int64_t epoch_seconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint from_epoch_seconds(std::int64_t s) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(s)));
}

// What is remembered between passes. doubt_since is set only while the clock is in doubt, and a
// believed reading clears it.
struct ClockRecord {
    std::optional<std::int64_t> last_run;
    std::optional<std::int64_t> doubt_since;
};

// Creates the table when needed, so it can be read before any pass has run. A missing row is no
// error: both fields then stay empty.
tl::expected<ClockRecord, std::string> read_clock_record(Connection& db) {
    if (auto made = db.exec(kClockTable); !made) return tl::unexpected(made.error());
    auto q = db.prepare("SELECT last_run, doubt_since FROM retention_clock WHERE id = 1");
    if (!q) return tl::unexpected(q.error());
    auto row = q->step();
    if (!row) return tl::unexpected(row.error());
    ClockRecord record;
    if (!*row) return record;
    using Type = Statement::ColumnType;
    // A NULL column counts as absent rather than as 0, which would be read as the epoch.
    if (q->column_type(0) == Type::Integer) record.last_run = q->column_int64(0);
    if (q->column_type(1) == Type::Integer) record.doubt_since = q->column_int64(1);
    return record;
}

// Replaces the whole row under the fixed id 1, so both fields are written each time and an empty
// one is stored as NULL.
tl::expected<void, std::string> write_clock_record(Connection& db, const ClockRecord& record) {
    auto st = db.prepare("INSERT OR REPLACE INTO retention_clock (id, last_run, doubt_since) VALUES (1, ?1, ?2)");
    if (!st) return tl::unexpected(st.error());
    for (int i = 0; i < 2; ++i) {
        const auto& value = i == 0 ? record.last_run : record.doubt_since;
        auto bound = value ? st->bind(i + 1, *value) : st->bind_null(i + 1);
        if (!bound) return tl::unexpected(bound.error());
    }
    return st->run();
}

// The reason to doubt the clock for a window of `window_days`, or nothing;
// updates `record` with this reading.
std::optional<std::string> doubt_reason(Connection& db, ClockRecord& record, std::uint64_t window_days,
                                        const LocalClock& clock) {
    // The clock is read once, so the comparisons, the message and the stored record all speak of
    // the same instant.
    const TimePoint now = clock.now();
    const std::int64_t now_s = epoch_seconds(now);
    const std::string now_text = local_timestamp(clock, now);
    // The day count is capped before multiplying so that the seconds fit in 64 bits. A window of
    // 30 days gives 2592000.
    const auto window_s = static_cast<std::int64_t>(
        std::min<std::uint64_t>(window_days, static_cast<std::uint64_t>(INT64_MAX / kSecondsPerDay)) * kSecondsPerDay);

    // Newest means the highest id, the row inserted last, not the row with the latest stamp.
    std::optional<std::string> newest;
    if (auto q = db.prepare("SELECT timestamp FROM transcriptions ORDER BY id DESC LIMIT 1")) {
        if (auto row = q->step(); row && *row) newest = q->column_text(0);
    }
    std::optional<std::string> reason;
    // A text comparison, which holds only while local_timestamp and the stored stamps share one
    // format that sorts in time order. Waiting does not lift this doubt: it lasts until the clock
    // reaches the newest entry's stamp or that entry is gone.
    if (newest && now_text < *newest) {
        reason = fmt::format("the clock reads {}, before the newest entry ({})", now_text, *newest);
    } else {
        // A jump is measured from the last trusted pass, or from the newest
        // entry when no pass was recorded.
        bool jumped = false;
        std::string since;
        if (record.last_run) {
            // With a 30-day window, a gap of 3000000 s since the last believed pass exceeds
            // 2592000 s and counts as a jump. A program left unused for longer than the window
            // looks just like a clock set forward, so it is doubted too.
            jumped = now_s > *record.last_run && now_s - *record.last_run > window_s;
            since = fmt::format("the last pass ({})", local_timestamp(clock, from_epoch_seconds(*record.last_run)));
        } else if (newest) {
            // The cutoff lying past the newest entry means that even the latest dictation would be
            // old enough to delete.
            jumped = local_timestamp(clock, age_cutoff(now, window_days)) > *newest;
            since = fmt::format("the newest entry ({})", *newest);
        }
        // A jump is believed once a full window has gone by since it was first doubted. With 30
        // days, a doubt begun at second D ends at the first pass at or after D + 2592000, if the
        // clock has not gone back before D meanwhile.
        const bool kept_its_jump =
            record.doubt_since && now_s >= *record.doubt_since && now_s - *record.doubt_since >= window_s;
        if (jumped && !kept_its_jump) {
            reason = fmt::format("the clock reads {}, more than {} days after {}", now_text, window_days, since);
        }
    }
    if (reason) {
        // Later doubted readings keep the first start, otherwise the wait would begin anew at each
        // pass. A reading earlier than the start moves it back, since the time waited can't be
        // measured from a future instant. last_run stays untouched, so the jump is still measured
        // from the last believed pass.
        if (!record.doubt_since || now_s < *record.doubt_since) record.doubt_since = now_s;
    } else {
        record.last_run = now_s;
        record.doubt_since.reset();
    }
    return reason;
}

// Starred rows count towards the total but are not deleted. With 120 rows, a limit of 100 and 110
// of them starred, the excess is 20 but only the 10 unstarred rows go, leaving 110. The caller
// must hold the history lock.
Counts count_locked(Connection& db, std::uint64_t max_entries, const fs::path& recordings_dir) {
    // A zero limit is no limit, as elsewhere in the settings: a value that
    // would empty the history at every pass is never read as a target.
    if (max_entries == 0) return CleanupCounts{};
    std::int64_t total = 0;
    {
        auto count = db.prepare("SELECT COUNT(*) FROM transcriptions");
        if (!count) return tl::unexpected(fmt::format("Failed to count entries: {}", count.error()));
        auto row = count->step();
        if (!row) return tl::unexpected(fmt::format("Failed to count entries: {}", row.error()));
        total = *row ? count->column_int64(0) : 0;
    }
    if (total <= 0 || static_cast<std::uint64_t>(total) <= max_entries) return CleanupCounts{};
    // The check above guarantees that total exceeds the limit, so the unsigned subtraction can't
    // wrap and the result is at least 1.
    const auto excess = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) - max_entries);

    // Makes the several DELETE statements below one change: a return on error leaves without the
    // commit, so no part of the batch is kept.
    auto tx = Transaction::begin(db);
    if (!tx) return tl::unexpected(fmt::format("Failed to start cleanup transaction: {}", tx.error()));

    std::vector<std::int64_t> ids;
    std::vector<std::string> audio_paths;
    {
        // Lowest ids go first, that is, the order of insertion decides and not the timestamp, so a
        // wrong clock doesn't affect this pass.
        auto select =
            db.prepare("SELECT id, audio_path FROM transcriptions WHERE is_starred = 0 ORDER BY id ASC LIMIT ?1");
        if (!select) {
            return tl::unexpected(fmt::format("Failed to prepare cleanup_by_count selection: {}", select.error()));
        }
        if (auto bound = select->bind(1, excess); !bound) {
            return tl::unexpected(fmt::format("Failed to query rows for cleanup: {}", bound.error()));
        }
        for (;;) {
            auto row = select->step();
            if (!row) return tl::unexpected(fmt::format("Failed to query rows for cleanup: {}", row.error()));
            if (!*row) break;
            ids.push_back(select->column_int64(0));
            // An entry without a recording adds no path, but its id is already listed, so the row
            // is still deleted.
            if (auto path = select->column_optional_text(1)) audio_paths.push_back(std::move(*path));
        }
    }
    if (ids.empty()) return CleanupCounts{};  // only starred entries remain; `tx` ends unchanged

    std::uint64_t deleted = 0;
    // 1200 ids are deleted in statements of 500, 500 and 200.
    for (std::size_t start = 0; start < ids.size(); start += kDeleteIdsPerStatement) {
        const std::size_t n = std::min(kDeleteIdsPerStatement, ids.size() - start);
        std::string sql = "DELETE FROM transcriptions WHERE id IN (";
        // Three ids give "IN (?,?,?)". Only the placeholders are built as text; the ids are bound
        // below, counting from 1.
        for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
        sql += ")";
        auto del = db.prepare(sql);
        if (!del) return tl::unexpected(fmt::format("Failed to delete excess entries: {}", del.error()));
        for (std::size_t i = 0; i < n; ++i) (void)del->bind(static_cast<int>(i + 1), ids[start + i]);
        if (auto ran = del->run(); !ran) {
            return tl::unexpected(fmt::format("Failed to delete excess entries: {}", ran.error()));
        }
        // changes() covers only the statement just run, so the batches have to be added up.
        deleted += static_cast<std::uint64_t>(db.changes());
    }

    if (auto committed = tx->commit(); !committed) {
        return tl::unexpected(fmt::format("Failed to commit cleanup transaction: {}", committed.error()));
    }

    // Files go only after the commit. If the commit fails, the entries stay and still have their
    // recordings.
    const auto files = delete_audio_files(audio_paths, recordings_dir);
    if (deleted > 0) {
        log::info(kLogTarget, "History cleanup by count: deleted {} entries, {} files (max={})", deleted, files,
                  max_entries);
    }
    return CleanupCounts{deleted, files};
}

// Needs the history lock held by the caller. The cutoff and now come from one clock reading, so
// the two bounds in kAgedOutRows agree.
Counts age_locked(Connection& db, std::uint64_t max_age_days, const fs::path& recordings_dir,
                  const LocalClock& clock) {
    const auto now_instant = clock.now();
    const std::string cutoff = local_timestamp(clock, age_cutoff(now_instant, max_age_days));
    const std::string now = local_timestamp(clock, now_instant);

    // Two statements without a transaction: the held lock keeps every other
    // user out between them.
    std::vector<std::string> audio_paths;
    {
        // The paths must be read first, because the DELETE removes the only rows that name them.
        // In kAgedOutRows, a row stamped 2031 while the clock says 2025 goes only if the next
        // sanely stamped row is itself past the cutoff. Without such a row the subquery is NULL,
        // the comparison isn't true, and the entry stays.
        auto select = db.prepare(fmt::format(
            "SELECT audio_path FROM transcriptions WHERE {} AND audio_path IS NOT NULL", kAgedOutRows));
        if (!select) {
            return tl::unexpected(fmt::format("Failed to prepare cleanup_by_age path query: {}", select.error()));
        }
        if (auto bound = select->bind_all(cutoff, now); !bound) {
            return tl::unexpected(fmt::format("Failed to query paths for cleanup: {}", bound.error()));
        }
        for (;;) {
            auto row = select->step();
            if (!row) return tl::unexpected(fmt::format("Failed to query paths for cleanup: {}", row.error()));
            if (!*row) break;
            audio_paths.push_back(select->column_text(0));
        }
    }

    // The same condition with the same bound values as the select, so the deleted rows are those
    // whose paths were gathered plus the aged ones without a recording.
    if (auto deleted =
            run_statement(db, fmt::format("DELETE FROM transcriptions WHERE {}", kAgedOutRows), cutoff, now);
        !deleted) {
        return tl::unexpected(fmt::format("Failed to delete old entries: {}", deleted.error()));
    }
    // Read straight after the DELETE, before another statement on this connection can replace the
    // count.
    const auto entries = static_cast<std::uint64_t>(db.changes());

    const auto files = delete_audio_files(audio_paths, recordings_dir);
    if (entries > 0) {
        log::info(kLogTarget, "History cleanup by age: deleted {} entries, {} files (max_age={} days)", entries, files,
                  max_age_days);
    }
    return CleanupCounts{entries, files};
}

enum class Pass { Age, Count };

// The window the clock is judged for: the history's, else the recordings'
// (0 when neither deletes by age).
std::uint64_t age_window_days(const HistoryRetentionSettings& settings) {
    // With retention_days 0 and recording_retention_days 14 this gives 14; with 30 and 14 it gives
    // 30.
    return settings.retention_days != 0 ? settings.retention_days : settings.recording_retention_days;
}

// Holds the choice of cleanup in one place, so the startup pass can repeat exactly the same work
// after a checkpoint.
Counts run_cleanup(HistoryDb& history, Pass pass, const HistoryRetentionSettings& settings, const LocalClock& clock) {
    if (pass == Pass::Age) return cleanup_by_age(history, settings.retention_days, settings.recordings_dir, clock);
    return cleanup_by_count(history, settings.max_entries, settings.recordings_dir);
}

// Moves the write-ahead log's content into the database file and cuts the log to zero length. The
// outcome is ignored because the retry that follows reports its own result.
void checkpoint_wal(HistoryDb& history) {
    auto held = lock_history_db(history);
    if (held) (void)held.connection()->exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

// Whether the latest failure on the history connection was corruption;
// clears the record either way.
bool take_corruption_failure(HistoryDb& history) {
    // Reading and clearing happen under one hold of the lock, so a failure recorded by another
    // user of the connection can't slip in between and be lost.
    auto held = lock_history_db(history);
    if (!held) return false;
    const bool corrupt = is_corruption_code(held.connection()->last_failure_code());
    held.connection()->clear_failure();
    return corrupt;
}

}  // namespace

// The lock is held for the whole pass, the file removal included, so other users of the history
// wait until the recordings are gone.
Counts cleanup_by_count(HistoryDb& history, std::uint64_t max_entries, const fs::path& recordings_dir) {
    return with_history_db(history, [&](Connection& db) { return count_locked(db, max_entries, recordings_dir); });
}

// Zero is not "no limit" here, unlike in cleanup_by_count: the cutoff would be now itself and
// nearly every unstarred entry would go. The passes below therefore skip this cleanup when
// retention_days is 0.
Counts cleanup_by_age(HistoryDb& history, std::uint64_t max_age_days, const fs::path& recordings_dir,
                      const LocalClock& clock) {
    return with_history_db(history, [&](Connection& db) { return age_locked(db, max_age_days, recordings_dir, clock); });
}

// One file's failure does not stop the rest, and the result counts only files really removed.
std::uint64_t delete_audio_files(const std::vector<std::string>& paths, const fs::path& recordings_dir) {
    std::uint64_t removed = 0;
    for (const auto& path : paths) {
        const auto target = resolve_deletable_audio_path(path, recordings_dir);
        if (!target) continue;
        std::error_code ec;
        // remove gives false without an error when the file vanished after it was resolved; that
        // is neither counted nor logged.
        if (fs::remove(*target, ec)) {
            ++removed;
        } else if (ec) {
            log::warn(kLogTarget, "History: failed to delete audio file {}: {}", target->string(), ec.message());
        }
    }
    return removed;
}

// Canonical paths have links and ".." resolved, so the containment check sees where the file
// really is: a link in the recordings folder that points elsewhere is refused. The resolved path
// is returned so that the deletion uses the very path that was checked. A relative path resolves
// against the working directory, not against recordings_dir.
std::optional<fs::path> resolve_deletable_audio_path(const fs::path& path, const fs::path& recordings_dir) {
    std::error_code ec;
    const auto root = fs::canonical(recordings_dir, ec);
    if (ec) {
        log::warn(kLogTarget, "History: cannot canonicalize recordings_dir: {}", ec.message());
        return std::nullopt;
    }
    const auto target = fs::canonical(path, ec);
    if (ec) return std::nullopt;  // already gone: nothing to delete, nothing to say
    if (!lies_under(target, root)) {
        log::warn(kLogTarget, "History: refusing to delete audio file outside recordings dir: {} (root: {})",
                  target.string(), root.string());
        return std::nullopt;
    }
    return target;
}

// True only when the clock was checked and found plausible. Each call also stores its reading, so
// judging changes what the next call compares against.
bool judge_retention_clock(HistoryDb& history, std::uint64_t window_days, const LocalClock& clock) {
    auto judged = with_history_db(history, [&](Connection& db) -> tl::expected<std::optional<std::string>, std::string> {
        auto record = read_clock_record(db);
        if (!record) return tl::unexpected(record.error());
        auto reason = doubt_reason(db, *record, window_days, clock);
        // A failed write does not alter this verdict; the next judgement then compares with the
        // older record.
        if (auto written = write_clock_record(db, *record); !written) {
            log::warn(kLogTarget, "History retention: could not record the clock's reading: {}", written.error());
        }
        return reason;
    });
    // Two levels of result: an error here means that the check could not be made, while a value
    // holding text, below, means that it was made and the clock is doubted. Both hold back
    // deletion by age.
    if (!judged) {
        log::warn(kLogTarget, "History retention: deleting by age waits, the clock could not be checked: {}",
                  judged.error());
        return false;
    }
    if (*judged) {
        log::warn(kLogTarget, "History retention: deleting by age waits for a plausible clock: {}", **judged);
        return false;
    }
    return true;
}

// Reports the verdict stored by the last judgement without reading the clock. It is also false
// when the record can't be read or no judgement was ever made, so false is no proof of a checked
// clock.
bool retention_clock_doubted(HistoryDb& history) {
    auto record = with_history_db(history, [](Connection& db) { return read_clock_record(db); });
    return record && record->doubt_since.has_value();
}

void run_startup_history_retention(HistoryDb& history, const HistoryRetentionSettings& settings,
                                   const LocalClock& clock) {
    const std::uint64_t window = age_window_days(settings);
    // The clock is judged even when only recordings expire by age. The age pass below is then
    // skipped, but the verdict is stored for retention_clock_doubted.
    const bool clock_trusted = window == 0 || judge_retention_clock(history, window, clock);
    // Age runs first, so the count pass measures only what is left and removes no more than still
    // needed. A failure in one pass does not stop the other.
    for (const Pass pass : {Pass::Age, Pass::Count}) {
        if (pass == Pass::Age && (settings.retention_days == 0 || !clock_trusted)) continue;
        const char* label = pass == Pass::Age ? "age" : "count";
        (void)take_corruption_failure(history);
        // The failure record was cleared just above, so corruption found after this call isn't
        // left over from earlier work.
        auto result = run_cleanup(history, pass, settings, clock);
        if (result) {
            if (result->entries > 0) {
                log::info(kLogTarget, "History cleanup ({}): {} entries, {} files removed", label, result->entries,
                          result->files);
            }
            continue;
        }
        // Only corruption is worth the checkpoint and second try; other errors are logged and the
        // loop goes on to the next pass.
        if (!take_corruption_failure(history)) {
            log::warn(kLogTarget, "History {} cleanup failed: {}", label, result.error());
            continue;
        }
        log::debug(kLogTarget, "History {} cleanup hit transient corruption ({}); checkpointing WAL and retrying",
                   label, result.error());
        checkpoint_wal(history);
        // Tried once more and no further, so lasting corruption can't hold up the start in a loop.
        result = run_cleanup(history, pass, settings, clock);
        if (!result) {
            log::debug(kLogTarget, "History {} cleanup still failed after checkpoint: {}", label, result.error());
        } else if (result->entries > 0) {
            log::info(kLogTarget, "History cleanup ({}, after checkpoint): {} entries, {} files removed", label,
                      result->entries, result->files);
        }
    }
}

void run_periodic_history_retention_pass(HistoryDb& history, const HistoryRetentionSettings& settings,
                                         const LocalClock& clock) {
    log::info(kLogTarget, "Running periodic history retention cleanup");
    const std::uint64_t window = age_window_days(settings);
    // Judging at each pass moves last_run forward while the clock is believed, which keeps the
    // measured gap short during a long run.
    const bool clock_trusted = window == 0 || judge_retention_clock(history, window, clock);
    for (const Pass pass : {Pass::Age, Pass::Count}) {
        if (pass == Pass::Age && (settings.retention_days == 0 || !clock_trusted)) continue;
        // Failures are dropped here: the next tick tries again.
        if (auto result = run_cleanup(history, pass, settings, clock); result && result->entries > 0) {
            log::info(kLogTarget, "History cleanup: {} entries removed ({})", result->entries,
                      pass == Pass::Age ? "age" : "count");
        }
    }
}

}  // namespace brimvale::engine::history
