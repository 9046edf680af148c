/*
 * Checks how old history entries and their recordings are deleted, by number and by age, with
 * starred entries exempt from both rules. Some tests call cleanup_by_count or cleanup_by_age
 * directly and compare the returned totals with the rows and files left. Others go through the
 * start-up and periodic passes, which run both rules, log the outcome instead of returning it, and
 * hold back the age rule while the clock looks implausible. That doubt is kept in the database
 * between passes, so in the clock tests the order of the steps matters. Time moves only when a
 * test advances the fixture's clock.
 */
#include "engine/history/history_retention.hpp"
#include "history_test_support.hpp"
#include "support/history_fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace brimvale::engine::history::testing {
namespace {

// Adds bulk rows, a snapshot of the ids and an index check to the database fixture. The log
// capture lives as long as the test, so a log check at the end of a test can match a line from an
// earlier step.
class HistoryRetentionTest : public HistoryDbTest {
protected:
    // `n` rows stamped a minute apart, all unstarred, without recordings,
    // in one transaction.
    void add_rows(int n, const std::string& text = "entry") {
        // Outside a transaction SQLite would commit each insert by itself, which is slow for the
        // 10,003 rows of the largest case. BEGIN and COMMIT must reach the same connection.
        exec("BEGIN");
        auto held = lock_history_db();
        auto st = held.connection()->prepare("INSERT INTO transcriptions (timestamp, text) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        for (int i = 0; i < n; ++i) {
            // SQLite refuses new bindings on a statement that has run and has not been reset.
            st->reset();
            // Row i is n - i minutes old: with n = 5 the first row is 5 minutes old and the last
            // one minute. In an empty table a lower id therefore means an older entry, which lets
            // the tests name the oldest rows by id.
            ASSERT_TRUE(st->bind_all(clock.stamp(clock.now() - minutes(n - i)), text));
            ASSERT_TRUE(st->run());
        }
        ASSERT_TRUE(held.connection()->exec("COMMIT"));
    }
    std::set<std::int64_t> ids() {
        std::set<std::int64_t> out;
        auto held = lock_history_db();
        auto q = held.connection()->prepare("SELECT id FROM transcriptions");
        while (*q->step()) out.insert(q->column_int64(0));
        return out;
    }
    // This stores no row. SQLite's full-text tables take commands as inserts into the column named
    // after the table, and this command reports an error when the index is inconsistent.
    void check_index_matches_rows() { exec("INSERT INTO transcriptions_fts (transcriptions_fts) VALUES ('integrity-check')"); }

    LogCapture logs;
};

TEST_F(HistoryRetentionTest, CountRuleDeletesTheOldestUnstarredEntries) {
    // The ids in starred and expected_gone assume a table whose numbering starts at 1, with id 1
    // the oldest row.
    struct Case {
        const char* name;
        int rows;
        std::set<std::int64_t> starred;
        std::uint64_t max_entries;
        std::uint64_t expected_deleted;
        std::set<std::int64_t> expected_gone;
    };
    // Starred rows count towards the total but cannot be chosen. In "mostly starred" 5 - 2 = 3
    // rows are too many, yet only row 4 is unstarred, so one goes. In "limit one" 4 - 1 = 3 must
    // go, and the unstarred rows 1, 3 and 4 are exactly three, so even the newest row is taken.
    const std::vector<Case> cases = {
        {"at the limit", 10000, {}, 10000, 0, {}},
        {"three over", 10003, {}, 10000, 3, {1, 2, 3}},
        // The table stays above the limit: starred rows are never deleted.
        {"mostly starred", 5, {1, 2, 3, 5}, 2, 1, {4}},
        {"all starred", 3, {1, 2, 3}, 1, 0, {}},
        {"limit one takes every unstarred row, the starred one stays", 4, {2}, 1, 3, {1, 3, 4}},
        // Zero is no limit, never "keep nothing".
        {"limit zero keeps every row", 4, {}, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty table, or the ids in the table above would not match its rows.
        start_fresh();
        add_rows(c.rows);
        for (auto id : c.starred) exec("UPDATE transcriptions SET is_starred = 1 WHERE id = " + std::to_string(id));
        // Each of the first three rows has a recording in the recordings folder.
        for (std::int64_t id = 1; id <= 3; ++id) {
            const auto file = make_file(recordings_dir / ("rec" + std::to_string(id) + ".wav"));
            exec("UPDATE transcriptions SET audio_path = '" + file.string() + "' WHERE id = " + std::to_string(id));
        }
        const auto before = ids();

        auto result = cleanup_by_count(history_db(), c.max_entries, recordings_dir);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->entries, c.expected_deleted);

        std::set<std::int64_t> gone;
        const auto after = ids();
        for (auto id : before) {
            if (!after.contains(id)) gone.insert(id);
        }
        EXPECT_EQ(gone, c.expected_gone);
        // Files are counted on disk and then compared with the reported number. The two totals can
        // differ: "limit one" deletes rows 1, 3 and 4, but row 4 never had a recording, so 3
        // entries go with 2 files.
        std::uint64_t files_gone = 0;
        for (std::int64_t id = 1; id <= 3; ++id) {
            const bool exists = fs::exists(recordings_dir / ("rec" + std::to_string(id) + ".wav"));
            EXPECT_EQ(exists, !c.expected_gone.contains(id)) << "recording of " << id;
            files_gone += !exists;
        }
        EXPECT_EQ(result->files, files_gone);
        check_index_matches_rows();
    }
    // This line comes from the "three over" case, whose three deleted rows are the ones with
    // recordings.
    EXPECT_TRUE(logs.has(log::Level::Info, "History cleanup by count: deleted 3 entries, 3 files (max=10000)"));
}

TEST_F(HistoryRetentionTest, CountRuleSplitsALargeDeletionIntoSeveralStatements) {
    // 1234 - 100 = 1134 rows have to go. A lowest id of 1135 together with a count of 100 means
    // that exactly ids 1135 to 1234 are left, so the deletion left no old row behind and took no
    // new one.
    add_rows(1234);
    auto result = cleanup_by_count(history_db(), 100, recordings_dir);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->entries, 1134u);
    EXPECT_EQ(query_int("SELECT MIN(id) FROM transcriptions"), 1135);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 100);
    check_index_matches_rows();
}

TEST_F(HistoryRetentionTest, AgeRuleDeletesUnstarredEntriesOlderThanTheCutoff) {
    // The clock reads 2026-01-15 10:30 at +03:00.
    struct Row {
        const char* name;
        TimePoint at;
        bool starred;
        bool expected_kept;
    };
    const auto now = clock.now();
    // The cutoff is 30 days before the clock's time, and the last two rows sit one second on
    // either side of it. Only "31 days old" and "30 days and a second" are both unstarred and past
    // it, hence 2 entries and 2 files.
    const std::vector<Row> rows = {
        {"31 days old", now - days(31), false, false},
        {"31 days old, starred", now - days(31), true, true},
        {"29 days old", now - days(29), false, true},
        {"30 days and a second", now - days(30) - seconds(1), false, false},
        {"30 days less a second", now - days(30) + seconds(1), false, true},
    };
    for (const auto& r : rows) {
        const auto file = make_file(recordings_dir / (std::string(r.name) + ".wav"));
        add_row(clock.stamp(r.at), r.name, 1.0, "", file.string(), r.starred);
    }
    auto result = cleanup_by_age(history_db(), 30, recordings_dir, clock.clock());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->entries, 2u);
    EXPECT_EQ(result->files, 2u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(query_int(std::string("SELECT COUNT(*) FROM transcriptions WHERE text = '") + r.name + "'"),
                  r.expected_kept ? 1 : 0);
        EXPECT_EQ(fs::exists(recordings_dir / (std::string(r.name) + ".wav")), r.expected_kept);
    }
    EXPECT_TRUE(logs.has(log::Level::Info, "History cleanup by age: deleted 2 entries, 2 files (max_age=30 days)"));
    check_index_matches_rows();
}

TEST_F(HistoryRetentionTest, AgeBeyondTheClockRangeDeletesNothingAndDoesNotFail) {
    add_row("1970-01-01T00:00:00.000+00:00", "old but within any real age");
    // 200,000 days is about 547 years, which puts the cutoff near the year 1478. The largest
    // unsigned value does not even fit a signed 64-bit count of days. A cutoff that wrapped round
    // to a later date would delete the 1970 row, so the row's survival is the real check.
    for (const std::uint64_t days_back : {std::uint64_t{200'000}, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(days_back);
        auto result = cleanup_by_age(history_db(), days_back, recordings_dir, clock.clock());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->entries, 0u);
    }
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 1);
}

TEST_F(HistoryRetentionTest, RecordingsOutsideTheRecordingsFolderAreKept) {
    const auto outside_dir = tmp.path() / "elsewhere";
    const auto outside = make_file(outside_dir / "keep.wav");
    // A sibling folder whose name merely begins like the recordings folder.
    const auto look_alike = make_file(data_dir / "recordings-old" / "keep.wav");
    const auto link = recordings_dir / "link.wav";
    fs::create_symlink(outside, link);
    struct Case {
        const char* name;
        std::string stored_path;
        fs::path canonical;
    };
    // The first three paths lead to the same file, and the ".." and link cases begin inside the
    // recordings folder as written. The decision therefore has to rest on the resolved path, which
    // is also the one the warning names.
    const std::vector<Case> cases = {
        {"absolute path elsewhere", outside.string(), fs::canonical(outside)},
        {"climbing out with ..", (recordings_dir / ".." / ".." / "elsewhere" / "keep.wav").string(),
         fs::canonical(outside)},
        {"link inside pointing out", link.string(), fs::canonical(outside)},
        {"look-alike folder", look_alike.string(), fs::canonical(look_alike)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case is needed because three cases expect the same warning; with a
        // shared one, the first case's line would satisfy the next two.
        LogCapture case_logs;
        const auto id = add_row(clock.stamp(clock.now() - days(60)), c.name, 1.0, "", c.stored_path);
        auto result = cleanup_by_age(history_db(), 30, recordings_dir, clock.clock());
        ASSERT_TRUE(result) << result.error();
        // A refused file does not save its entry: the row goes, and only the file count stays at
        // 0.
        EXPECT_EQ(result->entries, 1u);
        EXPECT_EQ(result->files, 0u);
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions WHERE id = " + std::to_string(id)), 0);
        EXPECT_TRUE(fs::exists(c.canonical));
        EXPECT_TRUE(case_logs.has(log::Level::Warn,
                                  "History: refusing to delete audio file outside recordings dir: " +
                                      c.canonical.string() + " (root: " + fs::canonical(recordings_dir).string() + ")"))
            << case_logs.dump();
    }
}

TEST_F(HistoryRetentionTest, RecordingAlreadyRemovedIsSkippedSilently) {
    // The path is stored but the file is never created, so the cleanup meets a recording that is
    // already missing.
    add_row(clock.stamp(clock.now() - days(60)), "gone", 1.0, "", (recordings_dir / "gone.wav").string());
    const auto kept = make_file(recordings_dir / "there.wav");
    add_row(clock.stamp(clock.now() - days(60)), "there", 1.0, "", kept.string());
    add_row(clock.stamp(clock.now() - days(1)), "newest");
    // With a maximum of 1, two of the three rows are too many, and the two from 60 days ago are
    // the oldest.
    auto result = cleanup_by_count(history_db(), 1, recordings_dir);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->entries, 2u);
    EXPECT_EQ(result->files, 1u) << "only the recording actually removed counts";
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(logs.count(log::Level::Warn), 0u) << logs.dump();
}

TEST_F(HistoryRetentionTest, StartUpPassAppliesAHandEditedMaxEntriesAsItStands) {
    // The settings page offers its own range; a value below it, written by
    // hand, still trims: 5 rows, 4 of them starred, a maximum of 2.
    const auto unstarred = add_row(clock.stamp(clock.now() - days(1)), "plain");
    for (int i = 0; i < 4; ++i) {
        const auto id = add_row(clock.stamp(clock.now() - days(1)), "starred");
        exec("UPDATE transcriptions SET is_starred = 1 WHERE id = " + std::to_string(id));
    }
    // Three rows are too many, but only the unstarred one may go, so 4 remain, still above the
    // maximum. The entries are a day old, so the 30-day age rule takes nothing and the logged
    // count belongs to the count rule alone.
    run_startup_history_retention(history_db(),
                                  {.retention_days = 30, .max_entries = 2, .recordings_dir = recordings_dir},
                                  clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 4);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions WHERE id = " + std::to_string(unstarred)), 0);
    EXPECT_TRUE(logs.has(log::Level::Info, "History cleanup (count): 1 entries, 0 files removed")) << logs.dump();
}

TEST_F(HistoryRetentionTest, MaxEntriesZeroKeepsEveryRowAtStartAndInThePeriodicPass) {
    // Three dictations with recordings, then `history_max_entries` 0 (which
    // the settings accept): neither pass deletes a row or a file.
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(make_file(recordings_dir / ("recording_" + std::to_string(i) + ".wav")));
        add_row(clock.stamp(clock.now() - days(1)), "dictation", 1.0, "", files.back().string());
    }
    // The entries are a day old, so the age rule, which is on, has nothing to delete either; any
    // loss would come from the count rule.
    const HistoryRetentionSettings settings{.retention_days = 30, .max_entries = 0, .recordings_dir = recordings_dir};
    run_startup_history_retention(history_db(), settings, clock.clock());
    run_periodic_history_retention_pass(history_db(), settings, clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 3);
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
    // Only the beginning of the line is given, so a count line with any numbers would fail the
    // check.
    EXPECT_FALSE(logs.has(log::Level::Info, "History cleanup (count)")) << logs.dump();
}

TEST_F(HistoryRetentionTest, PeriodicPassRunsBothRulesAndSkipsAgeWhenZero) {
    add_row(clock.stamp(clock.now() - days(40)), "old");
    add_rows(120);
    run_periodic_history_retention_pass(history_db(),
                                        {.retention_days = 0, .max_entries = 200, .recordings_dir = recordings_dir},
                                        clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 121) << "age rule off, count under the limit";

    // The age rule runs first: 121 rows lose "old" and become 120, then the count rule removes 20
    // to reach 100. In the reverse order the count rule would take 21, "old" among them, and leave
    // nothing for the age rule, so the two log lines below fix the order.
    run_periodic_history_retention_pass(history_db(),
                                        {.retention_days = 30, .max_entries = 100, .recordings_dir = recordings_dir},
                                        clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 100);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions WHERE text = 'old'"), 0);
    EXPECT_TRUE(logs.has(log::Level::Info, "Running periodic history retention cleanup"));
    EXPECT_TRUE(logs.has(log::Level::Info, "History cleanup: 1 entries removed (age)"));
    EXPECT_TRUE(logs.has(log::Level::Info, "History cleanup: 20 entries removed (count)"));
}

TEST_F(HistoryRetentionTest, StartUpPassLogsAFailureAndGoesOn) {
    // Renaming the table breaks both rules without naming corruption.
    exec("ALTER TABLE transcriptions RENAME TO transcriptions_moved");
    run_startup_history_retention(history_db(),
                                  {.retention_days = 30, .max_entries = 100, .recordings_dir = recordings_dir},
                                  clock.clock());
    // The expected text stops where the database's own error message begins. The second warning
    // shows that a failed age rule does not keep the count rule from running.
    EXPECT_TRUE(logs.has(log::Level::Warn, "History age cleanup failed: Failed to prepare cleanup_by_age path query: "))
        << logs.dump();
    EXPECT_TRUE(logs.has(log::Level::Warn, "History count cleanup failed: Failed to count entries: ")) << logs.dump();
}

// Passes under a clock that jumps, each reading the rows and the record the
// earlier passes left: three rows a day apart (the oldest starred), each with
// a recording, retention 30 days.
TEST_F(HistoryRetentionTest, AgeRuleWaitsWhileTheClockIsImplausible) {
    // Each step starts from the clock, rows and stored doubt that the step before it left, so
    // steps cannot be reordered or removed alone.
    struct Step {
        const char* what;
        hours move;         // how far the clock moves before the passes
        int periodic_days;  // 0: one start-up pass; n: n periodic passes a day apart
        std::int64_t expected_rows;
        bool expected_doubt;
    };
    // The rows are stamped 12, 13 and 14 January and the clock starts on 15 January. The steps
    // take it to 24 February, 25 February, 11 January, 15 January and, day by day, 15 February. By
    // then the two unstarred rows are 33 and 32 days old and are gone. The daily passes raise no
    // doubt, although the newest entry is by then more than 30 days old: the clock got there in
    // small moves, not in one jump.
    const std::vector<Step> steps = {
        {"40 days ahead at start", hours(40 * 24), 0, 3, true},
        {"a day later, still doubted", hours(0), 1, 3, true},
        {"set back before the newest entry", -hours(45 * 24), 0, 3, true},
        {"set right again", hours(4 * 24), 0, 3, false},
        {"a month of daily passes", hours(0), 31, 1, false},
    };
    const TimePoint start = clock.now();
    for (int i = 0; i < 3; ++i) {
        const auto file = make_file(recordings_dir / ("r" + std::to_string(i) + ".wav"));
        add_row(clock.stamp(start - days(3 - i)), "row" + std::to_string(i), 1.0, "", file.string(), i == 0);
    }
    const HistoryRetentionSettings settings{.retention_days = 30, .max_entries = 100, .recordings_dir = recordings_dir};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Warnings are counted per step, so each doubted step has to log a new one and the
        // plausible steps must add none.
        const std::size_t warnings = logs.count(log::Level::Warn);
        clock.advance(step.move);
        if (step.periodic_days == 0) run_startup_history_retention(history_db(), settings, clock.clock());
        for (int day = 0; day < step.periodic_days; ++day) {
            clock.advance(hours(24));
            run_periodic_history_retention_pass(history_db(), settings, clock.clock());
        }
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), step.expected_rows);
        EXPECT_TRUE(fs::exists(recordings_dir / "r0.wav")) << "the starred row's recording";
        // r2 belongs to the newest unstarred row, so it stays while all three rows do and goes
        // with its own row in the last step.
        EXPECT_EQ(fs::exists(recordings_dir / "r2.wav"), step.expected_rows == 3);
        EXPECT_EQ(retention_clock_doubted(history_db()), step.expected_doubt);
        EXPECT_EQ(logs.count(log::Level::Warn) > warnings, step.expected_doubt) << logs.dump();
    }
    EXPECT_TRUE(logs.has(log::Level::Warn, "History retention: deleting by age waits for a plausible clock: the clock "
                                           "reads 2026-02-24T10:30:00.000+03:00, more than 30 days after the newest "
                                           "entry (2026-01-14T10:30:00.000+03:00)"))
        << logs.dump();
    EXPECT_TRUE(logs.has(log::Level::Warn, "the clock reads 2026-01-11T10:30:00.000+03:00, before the newest entry"))
        << logs.dump();
}

TEST_F(HistoryRetentionTest, AClockThatKeepsItsJumpForAWholeWindowIsTrustedAgain) {
    // A month without a start looks like a jump; it waits one window, never for ever.
    add_row(clock.stamp(clock.now() - days(2)), "old");
    // The entry is now 42 days old, past the retention, but the clock is also more than 30 days
    // ahead of the newest entry, so the pass doubts the clock and keeps the row.
    clock.advance(days(40));
    run_startup_history_retention(history_db(), {.retention_days = 30, .max_entries = 100, .recordings_dir = recordings_dir},
                                  clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 1);
    EXPECT_TRUE(logs.has(log::Level::Warn, "more than 30 days after the newest entry (")) << logs.dump();
    clock.advance(days(29));
    run_periodic_history_retention_pass(history_db(), {.retention_days = 30, .max_entries = 100, .recordings_dir = recordings_dir},
                                        clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 1);
    EXPECT_TRUE(retention_clock_doubted(history_db())) << "29 days of the jump are not yet a window";
    // This makes 30 days since the jump was first seen, a whole retention window. The doubt is
    // dropped and the same pass deletes the entry, now 72 days old.
    clock.advance(days(1));
    run_periodic_history_retention_pass(history_db(), {.retention_days = 30, .max_entries = 100, .recordings_dir = recordings_dir},
                                        clock.clock());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 0);
    EXPECT_FALSE(retention_clock_doubted(history_db()));
}

TEST_F(HistoryRetentionTest, EntriesStampedAheadAgeByTheNextEntryWrittenAfterThem) {
    const auto now = clock.now();
    struct Row {
        const char* name;
        TimePoint at;
        bool expected_kept;
    };
    // In the order written: a clock ten years ahead, then set right.
    const std::vector<Row> rows = {
        {"ahead, followed by an old entry", now + days(3650), false},
        {"ahead, the next one too", now + days(3651), false},
        {"old, written after the correction", now - days(40), false},
        {"ahead, followed by a recent entry", now + days(3652), true},
        {"recent", now - days(1), true},
        {"ahead, nothing written after it", now + days(3653), true},
    };
    // The order of insertion is part of the data here: sorting the rows by stamp would change
    // which entry follows which, and with it the expected result.
    for (const auto& r : rows) add_row(clock.stamp(r.at), r.name);
    auto result = cleanup_by_age(history_db(), 30, recordings_dir, clock.clock());
    ASSERT_TRUE(result) << result.error();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(query_int(std::string("SELECT COUNT(*) FROM transcriptions WHERE text = '") + r.name + "'"),
                  r.expected_kept ? 1 : 0);
    }
    EXPECT_EQ(result->entries, 3u);
}

}  // namespace
}  // namespace brimvale::engine::history::testing
