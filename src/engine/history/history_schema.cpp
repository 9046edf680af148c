/*
 * Brings a history database up to a wanted schema version by running numbered steps in ascending
 * order. The loop at the bottom logs a step, opens a transaction, hands the step to a switch that
 * picks its function, and commits; the first error ends the run. Every step sets user_version
 * inside that same transaction, so the tables and the number change together. Steps that only run
 * fixed SQL share one batch helper, while versions 2 and 9 make decisions in code between their
 * statements.
 */
#include "engine/history/history_schema.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <array>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_schema";

using Result = tl::expected<void, std::string>;

tl::unexpected<std::string> fail(std::string_view prefix, const std::string& error) {
    return tl::unexpected(fmt::format("{}: {}", prefix, error));
}

// Runs a batch of statements; a failure reads "Migration vN failed: <error>".
Result run_batch(Connection& db, int version, std::string_view sql) {
    if (auto done = db.exec(sql); !done) return fail(fmt::format("Migration v{} failed", version), done.error());
    return {};
}

// IF NOT EXISTS lets this step pass over a file that has these objects while its user_version is
// still 0; an existing table is then kept with the columns it has. AUTOINCREMENT keeps the ids of
// deleted rows from being handed out again, so a lower id means an earlier insert, which the
// clean-up by count relies on.
Result migration_1(Connection& db) {
    return run_batch(db, 1, R"sql(
        CREATE TABLE IF NOT EXISTS transcriptions (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            timestamp TEXT NOT NULL,
            text TEXT NOT NULL,
            language TEXT NOT NULL DEFAULT '',
            duration_secs REAL NOT NULL DEFAULT 0.0,
            model_id TEXT NOT NULL DEFAULT '',
            service TEXT NOT NULL DEFAULT '',
            audio_path TEXT,
            is_starred INTEGER NOT NULL DEFAULT 0,
            segments TEXT
        );
        CREATE INDEX IF NOT EXISTS idx_transcriptions_timestamp ON transcriptions(timestamp);
        CREATE INDEX IF NOT EXISTS idx_transcriptions_starred ON transcriptions(is_starred);
        PRAGMA user_version = 1;
    )sql");
}

// Seeds the running statistics from the rows already stored. The record day
// groups rows by the first ten characters of their timestamp, the local day
// the entry was made, rather than by date(timestamp), which would shift every
// entry made after local midnight but before UTC midnight onto the wrong day.
constexpr std::string_view kSeedStats = R"sql(
    UPDATE stats_accumulator SET
        total_count = (SELECT COUNT(*) FROM transcriptions),
        total_duration = (SELECT COALESCE(SUM(duration_secs), 0.0) FROM transcriptions),
        total_words = (SELECT COALESCE(SUM(length(text) - length(replace(text, ' ', '')) + 1), 0)
                       FROM transcriptions),
        total_chars = (SELECT COALESCE(SUM(length(text)), 0) FROM transcriptions),
        first_use = (SELECT MIN(timestamp) FROM transcriptions)
    WHERE id = 1;
    UPDATE stats_accumulator SET (record_count, record_date, record_duration) = (
        SELECT COALESCE(MAX(cnt), 0), COALESCE(MAX(day), ''), COALESCE(MAX(secs), 0.0) FROM (
            SELECT substr(timestamp, 1, 10) AS day, COUNT(*) AS cnt, SUM(duration_secs) AS secs
            FROM transcriptions GROUP BY day ORDER BY cnt DESC LIMIT 1))
    WHERE id = 1;
)sql";

// Works in three parts because the seeding is conditional: create the table with its single row,
// seed that row, then raise the version. The row with id 1 must exist first, since the seeding
// consists of updates on id 1 and would otherwise change nothing. OR IGNORE keeps a row that is
// already there.
Result migration_2(Connection& db) {
    if (auto created = db.exec(R"sql(
            CREATE TABLE IF NOT EXISTS stats_accumulator (
                id INTEGER PRIMARY KEY DEFAULT 1,
                total_count INTEGER NOT NULL DEFAULT 0,
                total_duration REAL NOT NULL DEFAULT 0.0,
                total_words INTEGER NOT NULL DEFAULT 0,
                total_chars INTEGER NOT NULL DEFAULT 0,
                record_count INTEGER NOT NULL DEFAULT 0,
                record_date TEXT NOT NULL DEFAULT '',
                record_duration REAL NOT NULL DEFAULT 0.0,
                first_use TEXT NOT NULL DEFAULT '',
                last_reset TEXT NOT NULL DEFAULT ''
            );
            INSERT OR IGNORE INTO stats_accumulator (id) VALUES (1);
        )sql");
        !created) {
        return fail("Migration v2 (create table) failed", created.error());
    }

    // A failing probe is not an error: the statistics just start unseeded.
    bool has_rows = false;
    // The comparison yields 0 or 1 in column 0. Seeding has to be skipped for an empty table:
    // MIN(timestamp) would be NULL there, and first_use is declared NOT NULL, so the update would
    // fail and take the whole step with it.
    if (auto probe = db.prepare("SELECT COUNT(*) > 0 FROM transcriptions")) {
        if (auto row = probe->step(); row && *row) has_rows = probe->column_int64(0) != 0;
    }
    if (has_rows) {
        log::info(kLogTarget, "History DB: seeding stats_accumulator from existing transcriptions");
        // Words are counted as spaces plus one: "a b c" has length 5, or 3 without its spaces,
        // which gives 5 - 3 + 1 = 3. A failure here, unlike one in the probe, ends the migration.
        if (auto seeded = db.exec(kSeedStats); !seeded) return fail("Migration v2 (seed) failed", seeded.error());
    }

    // Comes last so that the number is raised only after the table and its seed are in place.
    if (auto bumped = db.exec("PRAGMA user_version = 2;"); !bumped) {
        return fail("Migration v2 (version bump) failed", bumped.error());
    }
    return {};
}

// The index serves lookups and grouping by model_id, such as the per-model counts of the
// statistics and the IN search of migration 9.
Result migration_3(Connection& db) {
    return run_batch(db, 3, R"sql(
        CREATE INDEX IF NOT EXISTS idx_transcriptions_model ON transcriptions(model_id);
        PRAGMA user_version = 3;
    )sql");
}

// The index is an external-content table: it keeps no copy of the text and finds it in
// transcriptions through id. Rows already stored are indexed once by the INSERT, and the triggers
// follow later changes. Removing an entry needs the special 'delete' row with exactly the old
// text, because the index cannot recall which terms it held; other text would leave stale terms
// behind. An update is therefore a delete of the old text followed by an insert of the new.
Result migration_4(Connection& db) {
    return run_batch(db, 4, R"sql(
        CREATE VIRTUAL TABLE IF NOT EXISTS transcriptions_fts USING fts5(
            text,
            content='transcriptions',
            content_rowid='id',
            tokenize='unicode61 remove_diacritics 2'
        );
        INSERT INTO transcriptions_fts (rowid, text) SELECT id, text FROM transcriptions;
        CREATE TRIGGER IF NOT EXISTS transcriptions_ai AFTER INSERT ON transcriptions BEGIN
            INSERT INTO transcriptions_fts (rowid, text) VALUES (new.id, new.text);
        END;
        CREATE TRIGGER IF NOT EXISTS transcriptions_ad AFTER DELETE ON transcriptions BEGIN
            INSERT INTO transcriptions_fts (transcriptions_fts, rowid, text) VALUES ('delete', old.id, old.text);
        END;
        CREATE TRIGGER IF NOT EXISTS transcriptions_au AFTER UPDATE ON transcriptions BEGIN
            INSERT INTO transcriptions_fts (transcriptions_fts, rowid, text) VALUES ('delete', old.id, old.text);
            INSERT INTO transcriptions_fts (rowid, text) VALUES (new.id, new.text);
        END;
        PRAGMA user_version = 4;
    )sql");
}

// The primary key allows one row per command_id. Unlike the text stamps of transcriptions,
// last_fired_at is an integer, with 0 as its default.
Result migration_5(Connection& db) {
    return run_batch(db, 5, R"sql(
        CREATE TABLE IF NOT EXISTS voice_command_stats (
            command_id TEXT PRIMARY KEY,
            fire_count INTEGER NOT NULL DEFAULT 0,
            last_fired_at INTEGER NOT NULL DEFAULT 0
        );
        PRAGMA user_version = 5;
    )sql");
}

// The key is the pair of provider and day: two providers on one day have two rows, but a second
// row for the same pair is refused.
Result migration_6(Connection& db) {
    return run_batch(db, 6, R"sql(
        CREATE TABLE IF NOT EXISTS llm_usage (
            provider TEXT NOT NULL,
            day TEXT NOT NULL,
            prompt_tokens INTEGER NOT NULL DEFAULT 0,
            completion_tokens INTEGER NOT NULL DEFAULT 0,
            cost_usd REAL NOT NULL DEFAULT 0,
            requests INTEGER NOT NULL DEFAULT 0,
            PRIMARY KEY (provider, day)
        );
        PRAGMA user_version = 6;
    )sql");
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run would fail on the duplicate column.
// Raising the version in the same transaction prevents that. Rows stored earlier read NULL in
// raw_text.
Result migration_7(Connection& db) {
    return run_batch(db, 7, R"sql(
        ALTER TABLE transcriptions ADD COLUMN raw_text TEXT;
        PRAGMA user_version = 7;
    )sql");
}

// The three columns arrive together or not at all, since a failure at a later one rolls back the
// earlier ones. Existing rows hold NULL in each.
Result migration_8(Connection& db) {
    return run_batch(db, 8, R"sql(
        ALTER TABLE transcriptions ADD COLUMN llm_mode TEXT;
        ALTER TABLE transcriptions ADD COLUMN llm_provider TEXT;
        ALTER TABLE transcriptions ADD COLUMN llm_model TEXT;
        PRAGMA user_version = 8;
    )sql");
}

// Clears `model_id` where an LLM catalogue id was stored in place of the
// speech model's id. Display names and unknown ids are left alone.
Result scrub_llm_model_ids(Connection& db, std::span<const std::string_view> llm_model_ids) {
    std::string placeholders;
    // Three ids give "?,?,?". With no ids the list is empty, which SQLite accepts as IN () and
    // which matches no row.
    for (std::size_t i = 0; i < llm_model_ids.size(); ++i) placeholders += i ? ",?" : "?";
    // Only the question marks are formatted into the SQL; the ids are bound as values. The column
    // is NOT NULL, so a cleared id becomes the empty string, which the per-model statistics leave
    // out.
    auto update = db.prepare(fmt::format("UPDATE transcriptions SET model_id = '' WHERE model_id IN ({})", placeholders));
    if (!update) return fail("Migration v9 update failed", update.error());
    // SQLite numbers parameters from 1, hence i + 1 for the id at index i.
    for (std::size_t i = 0; i < llm_model_ids.size(); ++i) {
        if (auto bound = update->bind(static_cast<int>(i + 1), llm_model_ids[i]); !bound) {
            return fail("Migration v9 update failed", bound.error());
        }
    }
    if (auto ran = update->run(); !ran) return fail("Migration v9 update failed", ran.error());
    if (const auto cleared = db.changes(); cleared > 0) {
        log::info(kLogTarget, "Migration v9: cleared LLM model_id on {} history rows", cleared);
    }
    return {};
}

// Scrubs before raising the version, so a failed update returns with the number still at 8.
Result migration_9(Connection& db, std::span<const std::string_view> llm_model_ids) {
    if (auto scrubbed = scrub_llm_model_ids(db, llm_model_ids); !scrubbed) return scrubbed;
    if (auto bumped = db.exec("PRAGMA user_version = 9;"); !bumped) {
        return fail("Migration v9 pragma", bumped.error());
    }
    return {};
}

// Indexed by version - 1, so the order must follow the version numbers. A new migration needs a
// line here, a case in apply_statements and a higher kHistorySchemaVersion; a forgotten line would
// compile and log as empty text.
constexpr std::array<std::string_view, kHistorySchemaVersion> kMigrationLogLines = {
    "History DB: applying migration v1 (create transcriptions table)",
    "History DB: applying migration v2 (create stats_accumulator table)",
    "History DB: applying migration v3 (idx_transcriptions_model)",
    "History DB: applying migration v4 (FTS5 search)",
    "History DB: applying migration v5 (voice_command_stats)",
    "History DB: applying migration v6 (llm_usage)",
    "History DB: applying migration v7 (transcriptions.raw_text)",
    "History DB: applying migration v8 (transcriptions llm provenance)",
    "History DB: applying migration v9 (scrub leaked LLM model ids)",
};

// The default case turns a version without a function into an error, so its transaction is not
// committed as if something had been applied.
Result apply_statements(Connection& db, int version, std::span<const std::string_view> llm_model_ids) {
    switch (version) {
        case 1: return migration_1(db);
        case 2: return migration_2(db);
        case 3: return migration_3(db);
        case 4: return migration_4(db);
        case 5: return migration_5(db);
        case 6: return migration_6(db);
        case 7: return migration_7(db);
        case 8: return migration_8(db);
        case 9: return migration_9(db, llm_model_ids);
        default: return tl::unexpected(fmt::format("Migration v{}: unknown schema version", version));
    }
}

}  // namespace

// From 6 to 9 this runs 7, 8 and 9. If 8 fails, 7 stays committed and the file reports version 7,
// so the next run starts at 8. When from_version equals to_version the loop is skipped and the
// call succeeds.
tl::expected<void, std::string> run_history_migrations(Connection& connection, int from_version, int to_version,
                                                       std::span<const std::string_view> llm_model_ids) {
    for (int version = from_version + 1; version <= to_version; ++version) {
        // The lookup comes before the switch can reject a version, so the required range of
        // from_version and to_version is also what keeps this index inside the array.
        log::info(kLogTarget, "{}", kMigrationLogLines[static_cast<std::size_t>(version - 1)]);
        auto tx = Transaction::begin(connection);
        if (!tx) return fail(fmt::format("Migration v{}: tx begin", version), tx.error());
        // On failure `tx` rolls back as it goes out of scope.
        if (auto applied = apply_statements(connection, version, llm_model_ids); !applied) return applied;
        if (auto committed = tx->commit(); !committed) {
            return fail(fmt::format("Migration v{}: tx commit", version), committed.error());
        }
    }
    return {};
}

}  // namespace brimvale::engine::history
