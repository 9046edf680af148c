/*
 * Exercises the history database as a file: creation, migration from older versions, backups,
 * damage, read-only folders and access rights. A test prepares a file with the real migrations or
 * by writing bytes, opens it through open_for_test, and then inspects the installed connection,
 * the folder and the captured log. That connection sits in one slot shared by the whole process,
 * so the file tests empty it in TearDown and between cases that replace the folder. The test clock
 * fixes the names of backups and set-aside copies.
 */
#include "engine/history/history_add.hpp"
#include "engine/history/history_commands.hpp"
#include "engine/history/history_search.hpp"
#include "engine/history/history_backup.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_retention.hpp"
#include "engine/history/history_schema.hpp"
#include "engine/history/history_stats.hpp"
#include "history_test_support.hpp"
#include "app/app_handle.hpp"
#include "shell/shell.hpp"
#include "data/store_reset_notices.hpp"
#include "support/event_recorder.hpp"
#include "support/history_fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace brimvale::engine::history::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A database file brought to `version` by the real migrations, as an older
// build of the program would have left it. Runs `then` on it before closing.
void make_db_at_version(const fs::path& path, int version, const std::function<void(Connection&)>& then = {}) {
    fs::create_directories(path.parent_path());
    auto db = Connection::open(path);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(apply_connection_settings(*db));
    // Starts from version 0 of an empty file and stops after migration `version`, so the tables
    // are exactly those of that version.
    auto migrated = run_history_migrations(*db, 0, version, engine::models::local_llm_catalog_ids());
    ASSERT_TRUE(migrated) << migrated.error();
    if (then) then(*db);
}

void exec_on(Connection& db, const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

// Returns -1 when the statement cannot be prepared, the step fails or there is no row. No check
// here expects -1, so such a failure shows up as a wrong number and not as a crash.
std::int64_t int_on(Connection& db, const std::string& sql) {
    auto q = db.prepare(sql);
    if (!q) return -1;
    auto row = q->step();
    return row && *row ? q->column_int64(0) : -1;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives bare file names. A folder is listed in no fixed order, so they are sorted to allow
// comparison with an exact list.
std::vector<std::string> backups_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(kHistoryBackupPrefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The open-and-migrate path start-up takes, against a file a test prepared.
tl::expected<void, std::string> open_for_test(const fs::path& db_path, const TestClock& clock) {
    // The empty second member means that nothing is asked before a missing file is created; the
    // test of a refused creation supplies a function there.
    return init_history_db(history_db(), HistoryDbInit{db_path, {}, engine::models::local_llm_catalog_ids()},
                           clock.clock());
}

// For tests that bring their own file. TearDown runs before the members are destroyed, so the
// connection leaves the shared slot while the temporary folder still exists.
class HistoryDbFileTest : public ::testing::Test {
protected:
    void TearDown() override { (void)take_history_db(); }
    TempDir tmp;
    // 10:30:00 local time at +3 hours, which appears as 20260115_103000.000 in the backup names
    // expected below.
    TestClock clock{local_instant(2026, 1, 15, 10, 30, 0, hours{3})};
    LogCapture logs;
};

TEST_F(HistoryDbTest, NewFileIsAtLastVersionInWalWithConnectionSettings) {
    EXPECT_EQ(query_int("PRAGMA user_version"), kHistorySchemaVersion);
    EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
    // Unlike the version and the WAL mode, the values from here down belong to a connection and
    // not to the file, so they have to be asked of the installed connection; another one would
    // answer with its own.
    EXPECT_EQ(query_int("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(query_int("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(query_int("PRAGMA temp_store"), 2);  // MEMORY
    // A negative cache size is counted in KiB, so this is 64 MiB. The mmap_size below is in bytes
    // and comes to 256 MiB.
    EXPECT_EQ(query_int("PRAGMA cache_size"), -65536);
    EXPECT_EQ(query_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int("PRAGMA mmap_size"), 268435456);

    // Row 1 of the statistics exists with zeros and empty texts: nothing to seed.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM stats_accumulator"), 1);
    EXPECT_EQ(query_int("SELECT total_count + total_words + total_chars + record_count FROM stats_accumulator"), 0);
    EXPECT_EQ(query_text("SELECT first_use || record_date || last_reset FROM stats_accumulator WHERE id = 1"), "");

    // Every column of the last version, in order.
    std::vector<std::string> columns;
    {
        auto held = lock_history_db();
        auto q = held.connection()->prepare("SELECT name FROM pragma_table_info('transcriptions') ORDER BY cid");
        ASSERT_TRUE(q);
        while (*q->step()) columns.push_back(q->column_text(0));
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "timestamp", "text", "language", "duration_secs", "model_id",
                                                 "service", "audio_path", "is_starred", "segments", "raw_text",
                                                 "llm_mode", "llm_provider", "llm_model"}));
    for (const char* name : {"voice_command_stats", "llm_usage", "transcriptions_fts", "idx_transcriptions_timestamp",
                             "idx_transcriptions_starred", "idx_transcriptions_model", "transcriptions_ai",
                             "transcriptions_ad", "transcriptions_au"}) {
        // sqlite_master lists tables, indexes and triggers alike, so one query serves for all the
        // names.
        EXPECT_EQ(query_int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1)
            << name;
    }
    EXPECT_TRUE(backups_in(data_dir).empty()) << "a new file gets no backup";
}

TEST_F(HistoryDbTest, FullTextIndexFollowsInsertEditAndDelete) {
    const auto id = add_row("2026-01-15T10:00:00.000+03:00", "Dictation about café prices");
    auto matches = [&](const std::string& expr) {
        return query_int("SELECT COUNT(*) FROM transcriptions_fts WHERE transcriptions_fts MATCH '" + expr + "'");
    };
    // The star makes this a prefix search, so it finds "Dictation"; upper and lower case do not
    // matter.
    EXPECT_EQ(matches("dictat*"), 1);
    EXPECT_EQ(matches("cafe"), 1) << "diacritics are folded";
    exec("UPDATE transcriptions SET text = 'weather report' WHERE id = " + std::to_string(id));
    // An edit has to take the old words out of the index as well as put the new ones in, or the
    // entry would still be found by text it no longer has.
    EXPECT_EQ(matches("dictat*"), 0);
    EXPECT_EQ(matches("weather"), 1);
    exec("DELETE FROM transcriptions WHERE id = " + std::to_string(id));
    EXPECT_EQ(matches("weather"), 0);
    // Inserting this word into the column named like the table is a command, not a row: the index
    // checks its own structure and the statement fails if it is inconsistent.
    exec("INSERT INTO transcriptions_fts (transcriptions_fts) VALUES ('integrity-check')");
}

TEST_F(HistoryDbFileTest, OldVersionFileIsBackedUpThenMigratedAndItsRowsBecomeSearchable) {
    const auto db_path = tmp.path() / "data" / "history.db";
    // Version 3 has no search index yet, so these rows can be found later only if a migration also
    // indexes what is already stored.
    make_db_at_version(db_path, 3, [](Connection& db) {
        exec_on(db,
                "INSERT INTO transcriptions (timestamp, text, model_id) VALUES "
                "('2025-06-01T09:00:00.000+03:00', 'first dictation before search existed', 'ggml-base'),"
                "('2025-06-02T09:00:00.000+03:00', 'second note about the garden', 'ggml-base')");
    });

    LogCapture logs;  // from here on: what opening the old file logs
    auto opened = open_for_test(db_path, clock);
    ASSERT_TRUE(opened) << opened.error();

    // history.db.bak-v<version>-<local %Y%m%d_%H%M%S%.3f>
    EXPECT_EQ(backups_in(db_path.parent_path()), std::vector<std::string>{"history.db.bak-v3-20260115_103000.000"});
    EXPECT_TRUE(logs.has(log::Level::Info, "History DB: pre-migration backup created at " +
                                                  (db_path.parent_path() / "history.db.bak-v3-20260115_103000.000").string()));
    // A file at version 3 needs the six steps 4 to 9, each with its own log line; step 3 must not
    // run again.
    for (int v = 4; v <= 9; ++v) {
        EXPECT_TRUE(logs.has(log::Level::Info, "History DB: applying migration v" + std::to_string(v) + " ("))
            << "v" << v;
    }
    EXPECT_FALSE(logs.has(log::Level::Info, "applying migration v3"));

    {
        auto held = lock_history_db();
        ASSERT_TRUE(held);
        auto& db = *held.connection();
        EXPECT_EQ(int_on(db, "PRAGMA user_version"), 9);
        // The rowid in the index is the id of the entry, so 1 and 2 stand for the first and the
        // second inserted row.
        EXPECT_EQ(int_on(db, "SELECT rowid FROM transcriptions_fts WHERE transcriptions_fts MATCH 'dictat*'"), 1);
        EXPECT_EQ(int_on(db, "SELECT rowid FROM transcriptions_fts WHERE transcriptions_fts MATCH 'garden'"), 2);
    }

    // The backup is a whole database at the old version, rows included.
    auto backup = Connection::open(db_path.parent_path() / "history.db.bak-v3-20260115_103000.000");
    ASSERT_TRUE(backup);
    // Version 3 in the copy shows that it was taken before the first migration step was committed.
    EXPECT_EQ(int_on(*backup, "PRAGMA user_version"), 3);
    EXPECT_EQ(int_on(*backup, "SELECT COUNT(*) FROM transcriptions"), 2);
}

TEST_F(HistoryDbFileTest, CurrentOrNewerVersionIsUsedUnchanged) {
    // 12 is higher than the last version known here. Such a file is neither lowered, backed up nor
    // set aside; its tables are still those of version 9, and only the number differs.
    for (const int version : {9, 12}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto db_path = dir.path() / "history.db";
        make_db_at_version(db_path, 9, [&](Connection& db) {
            exec_on(db, "PRAGMA user_version = " + std::to_string(version));
        });
        // Created after the file is prepared, so that log lines from the preparing migrations
        // cannot be mistaken for ones from the opening.
        LogCapture local_logs;
        auto opened = open_for_test(db_path, clock);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(backups_in(dir.path()).empty());
        EXPECT_FALSE(local_logs.has(log::Level::Info, "applying migration"));
        auto held = lock_history_db();
        EXPECT_EQ(int_on(*held.connection(), "PRAGMA user_version"), version);
    }
}

TEST_F(HistoryDbFileTest, OnlyTheThreeNewestBackupsAreKept) {
    // Opening the version 8 file adds one backup to the existing ones: 3 + 1 leaves one too many
    // and the oldest goes, 2 + 1 is exactly three and nothing goes, 5 + 1 means that three have to
    // go.
    struct Case {
        int existing;
        std::size_t expected_left;
        bool oldest_removed;
    };
    for (const Case c : {Case{3, 3, true}, Case{2, 3, false}, Case{5, 3, true}}) {
        SCOPED_TRACE(c.existing);
        TempDir dir;
        const auto db_path = dir.path() / "history.db";
        make_db_at_version(db_path, 8);
        // Older backups, the first one the oldest by last-write time. Their
        // names sort the other way round, so only the time can decide.
        std::vector<fs::path> old;
        for (int i = 0; i < c.existing; ++i) {
            // For i = 0 the name says 20990109 and the file is 10 hours old; for i = 4 it says
            // 20990105 and the file is 6 hours old. Choosing by name would therefore remove the
            // wrong ones.
            auto p = dir.path() / ("history.db.bak-v7-2099010" + std::to_string(9 - i) + "_000000.000");
            std::FILE* f = std::fopen(p.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            fs::last_write_time(p, fs::file_time_type::clock::now() - hours(10 - i));
            old.push_back(p);
        }
        LogCapture local_logs;
        ASSERT_TRUE(open_for_test(db_path, clock));

        const auto left = backups_in(dir.path());
        EXPECT_EQ(left.size(), c.expected_left);
        // The new backup is dated 2026 in its name, long before the 2099 of the others, and still
        // has to survive as the newest file.
        EXPECT_TRUE(std::count(left.begin(), left.end(), "history.db.bak-v8-20260115_103000.000")) << "newest kept";
        EXPECT_EQ(!fs::exists(old.front()), c.oldest_removed);
        if (c.oldest_removed) {
            EXPECT_TRUE(local_logs.has(log::Level::Info, "History DB: removed old backup " + old.front().string()));
        }
        (void)take_history_db();
    }
}

TEST_F(HistoryDbFileTest, QuoteInDataFolderPathStillGetsABackup) {
    // The backup path is bound as a parameter, never spliced into the SQL,
    // so a quote in the folder name is harmless.
    const auto db_path = tmp.path() / "it's data" / "history.db";
    make_db_at_version(db_path, 4);
    ASSERT_TRUE(open_for_test(db_path, clock));
    EXPECT_EQ(backups_in(db_path.parent_path()), std::vector<std::string>{"history.db.bak-v4-20260115_103000.000"});
    EXPECT_FALSE(logs.has(log::Level::Warn, "backup failed"));
    auto held = lock_history_db();
    EXPECT_EQ(int_on(*held.connection(), "PRAGMA user_version"), 9);
}

TEST_F(HistoryDbFileTest, MigrationTwoSeedsTheRunningStatisticsFromStoredRows) {
    struct Case {
        const char* name;
        std::string rows;  // VALUES of (timestamp, text, duration_secs)
        std::int64_t count, words, chars;
        double duration;
        std::string first_use, record_date;
        std::int64_t record_count;
        double record_duration;
    };
    // In the first case 'a b' gives two words and the empty text one, so 3 words; 3 + 0
    // characters; 1.5 + 0.5 = 2.0 seconds. In the second, 2 March has two entries of 2.0 + 4.0 =
    // 6.0 seconds; grouped by UTC day, all three would fall on 1 March.
    const std::vector<Case> cases = {
        // An empty text counts one word when seeding (spaces plus one).
        {"spaces plus one", "('2025-03-01T10:00:00.000+03:00', 'a b', 1.5), ('2025-03-01T11:00:00.000+03:00', '', 0.5)",
         2, 3, 3, 2.0, "2025-03-01T10:00:00.000+03:00", "2025-03-01", 2, 2.0},
        // Two entries after local midnight (still the previous day in UTC)
        // make 2025-03-02 the busiest local day, not 2025-03-01.
        {"local day",
         "('2025-03-01T12:00:00.000+03:00', 'x', 1.0), ('2025-03-02T00:30:00.000+03:00', 'y', 2.0),"
         "('2025-03-02T01:30:00.000+03:00', 'z', 4.0)",
         3, 3, 3, 7.0, "2025-03-01T12:00:00.000+03:00", "2025-03-02", 2, 6.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto db_path = dir.path() / "history.db";
        // Stops at version 1, so the rows are in place before migration 2 runs during the opening
        // and fills the statistics from them.
        make_db_at_version(db_path, 1, [&](Connection& db) {
            exec_on(db, "INSERT INTO transcriptions (timestamp, text, duration_secs) VALUES " + c.rows);
        });
        LogCapture local_logs;
        ASSERT_TRUE(open_for_test(db_path, clock));
        EXPECT_TRUE(local_logs.has(log::Level::Info, "History DB: seeding stats_accumulator from existing transcriptions"));
        auto held = lock_history_db();
        auto q = held.connection()->prepare(
            "SELECT total_count, total_words, total_chars, total_duration, first_use, record_date, record_count, "
            "record_duration FROM stats_accumulator WHERE id = 1");
        ASSERT_TRUE(q && *q->step());
        EXPECT_EQ(q->column_int64(0), c.count);
        EXPECT_EQ(q->column_int64(1), c.words);
        EXPECT_EQ(q->column_int64(2), c.chars);
        EXPECT_DOUBLE_EQ(q->column_double(3), c.duration);
        EXPECT_EQ(q->column_text(4), c.first_use);
        EXPECT_EQ(q->column_text(5), c.record_date);
        EXPECT_EQ(q->column_int64(6), c.record_count);
        EXPECT_DOUBLE_EQ(q->column_double(7), c.record_duration);
    }
}

TEST_F(HistoryDbFileTest, MigrationNineClearsOnlyLocalLlmCatalogIds) {
    const auto db_path = tmp.path() / "history.db";
    // The first and the last are ids in the local model catalog and lose their value. The third
    // reads like a model of the same kind but is not written as a catalog id, so it stays: the id
    // decides, not a word within it.
    const std::vector<std::string> ids = {"qwen2.5-1.5b-instruct", "ggml-large-v3-turbo", "Qwen3 4B (Thinking, Q4_K_M)",
                                          "parakeet-tdt-0.6b-v3", "qvikhr-3-4b-instruction"};
    make_db_at_version(db_path, 8, [&](Connection& db) {
        for (const auto& id : ids) {
            exec_on(db, "INSERT INTO transcriptions (timestamp, text, model_id) VALUES ('2025-01-01T00:00:00.000+00:00', "
                        "'t', '" + id + "')");
        }
    });
    ASSERT_TRUE(open_for_test(db_path, clock));
    std::vector<std::string> after;
    {
        auto held = lock_history_db();
        auto q = held.connection()->prepare("SELECT model_id FROM transcriptions ORDER BY id");
        while (*q->step()) after.push_back(q->column_text(0));
    }
    EXPECT_EQ(after, (std::vector<std::string>{"", "ggml-large-v3-turbo", "Qwen3 4B (Thinking, Q4_K_M)",
                                               "parakeet-tdt-0.6b-v3", ""}));
    EXPECT_TRUE(logs.has(log::Level::Info, "Migration v9: cleared LLM model_id on 2 history rows"));
}

TEST_F(HistoryDbFileTest, FailedMigrationStopsAtLastCommittedVersionAndLaterStartResumes) {
    const auto db_path = tmp.path() / "history.db";
    // An index already named llm_usage makes migration 6's CREATE TABLE fail.
    make_db_at_version(db_path, 5, [](Connection& db) {
        // SQLite keeps tables and indexes in one set of names, so the index blocks a table of the
        // same name.
        exec_on(db, "CREATE INDEX llm_usage ON transcriptions(language)");
    });

    auto opened = open_for_test(db_path, clock);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), StartsWith("Migration v6 failed: "));
    EXPECT_TRUE(logs.has(log::Level::Warn, "History database init failed: Migration v6 failed: "));
    EXPECT_FALSE(lock_history_db()) << "history_db() stays empty for this run";
    {
        // Opened directly, because the failed start installed no connection. Version 5 without the
        // table shows that migration 6 left nothing half done.
        auto db = Connection::open(db_path);
        ASSERT_TRUE(db);
        EXPECT_EQ(int_on(*db, "PRAGMA user_version"), 5);
        EXPECT_EQ(int_on(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'llm_usage'"), 0);
        exec_on(*db, "DROP INDEX llm_usage");
    }

    // The next start backs up the version-5 file and goes on from migration 6.
    clock.advance(seconds(60));
    ASSERT_TRUE(open_for_test(db_path, clock));
    auto held = lock_history_db();
    EXPECT_EQ(int_on(*held.connection(), "PRAGMA user_version"), 9);
    const auto names = backups_in(tmp.path());
    // The failed start had already written one backup of version 5. The clock has moved on a
    // minute since, so the second start's backup gets another name and does not replace it.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("history.db.bak-v5-"); }),
              2);
}

TEST_F(HistoryDbFileTest, RefusesToCreateAnEmptyDatabaseWhenStartUpSaysSo) {
    const auto db_path = tmp.path() / "data" / "history.db";
    int asked = 0;
    // Returning a text refuses the creation, and that text becomes the error unchanged; an empty
    // optional would allow it. The counter shows later that an existing file is opened without
    // this question.
    HistoryDbInit init{db_path, [&]() -> std::optional<std::string> {
                           ++asked;
                           return std::string("a legacy history may still be migrated; creating an empty one would abandon it");
                       }};
    auto refused = init_history_db(history_db(), init, clock.clock());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a legacy history may still be migrated; creating an empty one would abandon it");
    EXPECT_FALSE(fs::exists(db_path));
    EXPECT_TRUE(fs::is_directory(db_path.parent_path())) << "the data folder is created first";

    // An existing file is opened without asking.
    make_db_at_version(db_path, 9);
    asked = 0;
    ASSERT_TRUE(init_history_db(history_db(), init, clock.clock()));
    EXPECT_EQ(asked, 0);
}

TEST(HistoryDbSlot, EveryOperationReportsNotInitializedWhenEmpty) {
    (void)take_history_db();
    // There is no fixture here, so the test needs a clock of its own for the calls that take one.
    const auto clock = fixed_local_clock(local_instant(2026, 1, 15, 10, 30, 0, hours{3}), hours{3});
    const std::string expected(kHistoryDbNotInitialized);
    auto inserted = insert_history_entry(history_db(), NewHistoryEntry{.text = "hello"}, clock);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), expected);
    EXPECT_EQ(cleanup_by_count(history_db(), 100, "/tmp").error(), expected);
    EXPECT_EQ(cleanup_by_age(history_db(), 30, "/tmp", clock).error(), expected);
    EXPECT_EQ(collect_history_stats(history_db(), clock).error(), expected);
    // This call reports its failure as an optional text, where an empty optional means success, so
    // it is compared with a filled one and not through error().
    EXPECT_EQ(increment_stats(history_db(), "x", 1.0, clock), std::optional<std::string>(expected));
}

TEST(HistoryDbErrors, CorruptionIsRecognisedByItsResultCode) {
    EXPECT_TRUE(is_corruption_code(SQLITE_CORRUPT));
    // An extended result code carries the basic code in its low byte: 779 & 0xff is 11, the value
    // of SQLITE_CORRUPT. Comparing whole numbers alone would miss it.
    EXPECT_TRUE(is_corruption_code(SQLITE_CORRUPT_INDEX));
    EXPECT_TRUE(is_corruption_code(SQLITE_NOTADB));
    // A locked database or a faulty statement says nothing about the file; taking either for
    // damage would set a working history aside.
    EXPECT_FALSE(is_corruption_code(SQLITE_BUSY));
    EXPECT_FALSE(is_corruption_code(SQLITE_ERROR));  // "no such table", whatever its words
    EXPECT_FALSE(is_corruption_code(0));
}

// A damaged history.db is kept (with its journal) under a timestamped name,
// a new database takes its place, and the interface is told once.
TEST_F(HistoryDbFileTest, DamagedDatabaseIsMovedAsideAndANewOneStarts) {
    const auto db_path = tmp.path() / "data" / "history.db";
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const auto page_size = 4096;
    const std::vector<Case> cases = {
        {"random bytes", [&] {
             std::string bytes(3 * page_size, '\0');
             // A fixed pattern in place of real random bytes, so each run meets the same file. Its
             // first byte is 13, not the S that opens SQLite's header.
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
             std::ofstream(db_path, std::ios::binary) << bytes;
         }},
        {"schema page overwritten", [&] {
             make_db_at_version(db_path, kHistorySchemaVersion, [](Connection& db) {
                 // Leaving WAL mode moves everything into the main file and drops the log, so the
                 // damage done next is not covered by pages that a log still holds.
                 exec_on(db, "PRAGMA journal_mode = DELETE");
             });
             std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
             // The first 100 bytes are SQLite's file header. They stay intact, so the file still
             // looks like a database and only the schema behind the header is unreadable.
             file.seekp(100);
             const std::string garbage(page_size - 100, '\x5a');
             file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         }},
        {"truncated inside the first page", [&] {
             make_db_at_version(db_path, kHistorySchemaVersion, [](Connection& db) {
                 exec_on(db, "PRAGMA journal_mode = DELETE");
             });
             // 1000 bytes keep the header but are fewer than one page of 4096, so even the first
             // page is incomplete.
             fs::resize_file(db_path, 1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)take_history_db();
        // The connection has just been taken out of the slot, so no open database loses its folder
        // here.
        fs::remove_all(db_path.parent_path());
        fs::create_directories(db_path.parent_path());
        store_reset_notices::reset_store_reset_notices_for_testing();
        c.damage();
        // A leftover log beside the damaged file: the new database takes over the same path and
        // must not start with this content.
        std::ofstream(db_path.string() + "-wal", std::ios::binary) << "journal of the damaged file";
        // Read before the opening moves the file, to compare it byte for byte with the copy kept
        // aside.
        const std::string damaged = read_bytes(db_path);

        ASSERT_TRUE(open_for_test(db_path, clock));
        {
            auto held = lock_history_db();
            ASSERT_TRUE(held) << "a new, working database is installed";
            EXPECT_EQ(int_on(*held.connection(), "PRAGMA user_version"), kHistorySchemaVersion);
            EXPECT_EQ(int_on(*held.connection(), "SELECT COUNT(*) FROM transcriptions"), 0);
        }

        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(clock.clock().now().time_since_epoch()).count();
        // The name holds whole seconds since 1970 from the test clock, so the expected path can be
        // worked out in advance.
        const auto aside = db_path.parent_path() / fmt::format("history.corrupt.{}.db", secs);
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(read_bytes(aside), damaged) << "nothing is lost";
        // SQLite itself drops a journal it cannot use during the open attempts;
        // the new database never starts with the old one.
        EXPECT_FALSE(fs::exists(db_path.string() + "-wal") && read_bytes(db_path.string() + "-wal") ==
                                                                   "journal of the damaged file");
        EXPECT_TRUE(logs.has(log::Level::Warn, "history.db is damaged ("));
        clock.advance(seconds(1));  // the next case gets a name of its own
    }
}

// The bv:history_reset notices sent while a test runs (start-up counts as
// having announced, so they go out at once).
class ResetNotices {
public:
    // The recorder is attached last, after the old state is cleared and the pending announcement
    // is made, so it sees only what the test itself causes.
    ResetNotices() {
        app::install_shell(shell_.get());
        store_reset_notices::reset_store_reset_notices_for_testing();
        store_reset_notices::announce_pending_store_resets();
        events_.attach(*shell_);
    }
    ~ResetNotices() {
        // The shell is withdrawn before the members are destroyed, so no later notice can reach a
        // shell that is gone.
        app::install_shell(nullptr);
        store_reset_notices::reset_store_reset_notices_for_testing();
    }
    std::vector<test::SeenEvent> told() const { return events_.named(store_reset_notices::kHistoryResetEvent); }

private:
    // Declared before the recorder, so it is destroyed after it: the shell outlives the recorder
    // attached to it.
    std::unique_ptr<shell::Shell> shell_ = shell::make_sim_shell();
    test::EventRecorder events_;
};

// A history of `rows` dictations whose transcriptions table is deep enough
// to have inner pages; the file alone (no journal) when it returns.
void make_full_history(const fs::path& db_path, int rows) {
    make_db_at_version(db_path, kHistorySchemaVersion, [rows](Connection& db) {
        exec_on(db, "PRAGMA journal_mode = DELETE");
        // One transaction for all rows; without it each insert would be a commit of its own with
        // its own disk writes.
        exec_on(db, "BEGIN");
        // Each row carries more than 300 bytes of text, so 400 rows make over 120,000 bytes, far
        // more than one page can hold.
        for (int i = 0; i < rows; ++i) {
            exec_on(db, fmt::format("INSERT INTO transcriptions (timestamp, text, model_id) VALUES "
                                    "('2025-06-01T09:00:00.000+03:00', 'dictation {} {}', 'ggml-base')",
                                    i, std::string(300, 'x')));
        }
        exec_on(db, "COMMIT");
    });
}

// Overwrites the root page of the transcriptions table (an inner page once
// the table spans several pages) with bytes SQLite cannot read as a page.
void overwrite_inner_page(const fs::path& db_path) {
    std::int64_t root = 0;
    std::int64_t page_size = 0;
    {
        // The block closes the connection before the file is changed behind SQLite's back, so no
        // open connection holds the old page.
        auto db = Connection::open(db_path);
        ASSERT_TRUE(db) << db.error();
        root = int_on(*db, "SELECT rootpage FROM sqlite_master WHERE name = 'transcriptions'");
        page_size = int_on(*db, "PRAGMA page_size");
    }
    // Page 1 holds the schema, where damage would already stop the opening. The check also catches
    // the -1 of a failed query, which would give a negative offset.
    ASSERT_GT(root, 1);
    std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1, so page n begins at (n - 1) * page_size: a root page 4 with pages
    // of 4096 bytes begins at byte 12288.
    file.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Goes by the name alone and not by the file type, since what was kept aside may be a folder, a
// pipe or a link.
std::vector<fs::path> corrupt_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("history.corrupt.") && name.ends_with(".db")) out.push_back(entry.path());
    }
    return out;
}

// A user's own SQLite database outside the data folder, which a link in the
// history's place names.
fs::path make_users_own_database(const fs::path& path) {
    fs::create_directories(path.parent_path());
    auto db = Connection::open(path);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; the test for db below then guards its use.
    EXPECT_TRUE(db) << db.error();
    if (db) exec_on(*db, "CREATE TABLE contacts (name TEXT, phone TEXT); INSERT INTO contacts VALUES ('Ada', '555-0100');");
    return path;
}

// At start: a damaged inner page (the open itself succeeds), a folder, a
// pipe and links in the place of the database or its log. Each is kept
// aside (a link as a link: the file it names is left byte for byte), a new
// history starts and the interface is told once.
TEST_F(HistoryDbFileTest, DamageTheOpenDoesNotSeeIsFoundAtStartAndKeptAside) {
    const auto db_path = tmp.path() / "data" / "history.db";
    const auto users_file = tmp.path() / "documents" / "contacts.sqlite";
    struct Case {
        const char* name;
        std::function<void()> damage;
        fs::file_type kept_as;
    };
    const std::vector<Case> cases = {
        {"inner page overwritten", [&] { make_full_history(db_path, 400); overwrite_inner_page(db_path); },
         fs::file_type::regular},
        {"a folder", [&] { fs::create_directories(db_path / "inside"); }, fs::file_type::directory},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(db_path.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a link to a user's database",
         [&] { fs::create_symlink(make_users_own_database(users_file), db_path); }, fs::file_type::symlink},
        {"a link to a file that is not there yet",
         [&] { fs::create_symlink(tmp.path() / "documents" / "new.sqlite", db_path); }, fs::file_type::symlink},
        {"the log a link to a user's database",
         [&] {
             // The database itself is sound and small here. The link in place of its log is enough
             // to have it set aside, and so what is kept is a regular file.
             make_full_history(db_path, 3);
             fs::create_symlink(make_users_own_database(users_file), db_path.string() + "-wal");
         },
         fs::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)take_history_db();
        // Both folders are emptied, so neither a copy kept aside nor the user's file from the case
        // before can be counted in this one.
        fs::remove_all(db_path.parent_path());
        fs::remove_all(users_file.parent_path());
        fs::create_directories(db_path.parent_path());
        // Lives for one case only, so told() counts the notices of this case alone.
        ResetNotices notices;
        c.damage();
        // Empty when the case made no user's file, which switches off the comparison below.
        const std::string users_bytes = fs::exists(users_file) ? read_bytes(users_file) : std::string();

        ASSERT_TRUE(open_for_test(db_path, clock));
        {
            auto held = lock_history_db();
            ASSERT_TRUE(held);
            EXPECT_EQ(int_on(*held.connection(), "SELECT COUNT(*) FROM transcriptions"), 0);
        }
        EXPECT_TRUE(insert_history_entry(history_db(), NewHistoryEntry{.text = "after the reset"}, clock.clock()));
        const auto kept = corrupt_copies(db_path.parent_path());
        ASSERT_EQ(kept.size(), 1u);
        // symlink_status looks at the link itself; following it would report the type of the
        // user's file, or nothing for the link without a target.
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), c.kept_as);
        const auto told = notices.told();
        ASSERT_EQ(told.size(), 1u);
        // The notice carries the full path of the kept item, so it has to match what is really in
        // the folder.
        EXPECT_EQ(told[0].payload.value("backup", ""), kept[0].string());
        if (!users_bytes.empty()) {
            EXPECT_EQ(read_bytes(users_file), users_bytes) << "the user's file is untouched";
        }
        EXPECT_FALSE(fs::exists(tmp.path() / "documents" / "new.sqlite")) << "nothing is made where a link points";
        clock.advance(seconds(1));
    }
}

// Damage that appears while the program runs: the write that meets it moves
// the database aside, the dictation is stored in the new one, and later
// writes work. Before, every later dictation failed with "malformed".
TEST_F(HistoryDbFileTest, DamageMetByAWriteStartsANewHistoryThatKeepsTheEntry) {
    const auto db_path = tmp.path() / "data" / "history.db";
    make_full_history(db_path, 400);
    overwrite_inner_page(db_path);
    // Opened the way a damaged file slipped past an earlier start.
    {
        auto unchecked = Connection::open(db_path);
        ASSERT_TRUE(unchecked);
        ASSERT_TRUE(apply_connection_settings(*unchecked));
        // Put into the shared slot directly, past the check that init_history_db makes, so the
        // insert below is the first to meet the damage.
        install_history_db(std::move(*unchecked));
    }
    ResetNotices notices;

    auto inserted = insert_history_entry(history_db(), NewHistoryEntry{.text = "kept dictation"}, clock.clock());
    ASSERT_TRUE(inserted) << inserted.error();
    auto again = insert_history_entry(history_db(), NewHistoryEntry{.text = "next dictation"}, clock.clock());
    ASSERT_TRUE(again) << again.error();
    {
        auto held = lock_history_db();
        ASSERT_TRUE(held);
        // Only the two new dictations: the 400 old ones are not copied over and remain in the file
        // kept aside.
        EXPECT_EQ(int_on(*held.connection(), "SELECT COUNT(*) FROM transcriptions"), 2);
        EXPECT_EQ(int_on(*held.connection(), "PRAGMA user_version"), kHistorySchemaVersion);
    }
    const auto kept = corrupt_copies(db_path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    // 400 rows times 300 filler characters are 120,000 bytes, so a copy cut short or started
    // afresh would be too small.
    EXPECT_GT(fs::file_size(kept[0]), 400u * 300u) << "the old history is kept whole";
    EXPECT_EQ(notices.told().size(), 1u);
}

// The history holds what was dictated: the database, its journals, its
// backups and its folder are the user's only.
// A data folder that takes no writes (here a read-only bind mount of the
// folder holding a closed WAL database, so no -wal or -shm file is there
// and none can be made): the history is opened read-only and every read
// answers, while a write is refused.
TEST_F(HistoryDbFileTest, OnAReadOnlyFolderTheHistoryIsStillReadable) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const auto folder = tmp.path() / "data";
    ASSERT_TRUE(open_for_test(folder / "history.db", clock));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(insert_history_entry(history_db(), NewHistoryEntry{.text = fmt::format("entry number{}", i)},
                                         clock.clock()));
    }
    (void)take_history_db();
    const auto mounted = tmp.path() / "read-only";
    fs::create_directories(mounted);
    if (::mount(folder.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    // Takes the mount away on every way out of the test, a failed ASSERT included. This happens
    // before TearDown, while the history in the mounted folder is still open; MNT_DETACH allows
    // that, where a plain unmount would report it as busy.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    // Linux does not apply the read-only flag when a bind mount is first made, so a second call
    // has to set it. Only this mount point becomes read-only; the folder behind it stays writable.
    ASSERT_EQ(::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    ASSERT_TRUE(open_for_test(mounted / "history.db", clock));
    EXPECT_TRUE(logs.has(log::Level::Warn, "History database opened read-only (")) << logs.dump();

    const auto page = get_history(history_db(), Json::object());
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ((*page)["entries"].size(), 20u);
    EXPECT_EQ((*page)["total"], 20);
    // Finds exactly one of the entries 0 to 19, even when taken as the start of a word; number1
    // would also begin number10 to number19.
    const auto found = search_history(history_db(), Json{{"query", "number7"}});
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ((*found)["entries"].size(), 1u);
    EXPECT_EQ((*found)["entries"][0]["text"], "entry number7");
    const auto stats = collect_history_stats(history_db(), clock.clock());
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ((*stats)["total_count"], 20);

    EXPECT_FALSE(insert_history_entry(history_db(), NewHistoryEntry{.text = "not saved"}, clock.clock()));
    // Read again after the refused insert: the connection still answers, and the total has not
    // grown.
    EXPECT_EQ((*get_history(history_db(), Json::object()))["total"], 20);
}

TEST_F(HistoryDbFileTest, TheHistoryFilesAndFolderAreTheUsersOnly) {
    const auto db_path = tmp.path() / "fresh" / "history.db";
    ASSERT_TRUE(open_for_test(db_path, clock));
    ASSERT_TRUE(insert_history_entry(history_db(), NewHistoryEntry{.text = "private"}, clock.clock()));
    const auto mode = [](const fs::path& p) {
        // Zeroed first, so if stat fails the mode comes out as 0 and the comparison fails as well.
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(db_path.parent_path()), 0700u);
    // The two side files are there only while the database is open in WAL mode, so they are
    // checked before the connection is taken out. The insert above makes sure something has been
    // written.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode(db_path.string() + suffix), 0600u);
    }
    (void)take_history_db();
    const auto old_path = tmp.path() / "old" / "history.db";
    // A file at an old version makes the opening write a backup, which holds the same dictated
    // texts and so needs the same restricted mode.
    make_db_at_version(old_path, 3);
    ASSERT_TRUE(open_for_test(old_path, clock));
    const auto backups = backups_in(old_path.parent_path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(mode(old_path.parent_path() / backups[0]), 0600u);
}

}  // namespace
}  // namespace brimvale::engine::history::testing
