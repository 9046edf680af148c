/*
 * Checks what happens when a transcription is stored: the row itself, the running statistics kept
 * beside it and the events sent afterwards. Most tests insert through the real function into a
 * fresh database with a settable clock, then read the tables back with SQL. The row and the
 * statistics share one commit, yet a failure in the statistics must leave the row in place and
 * come back as a warning. The publishing test needs no database, as it feeds ready outcomes to the
 * announcing function.
 */
#include "engine/history/history_add.hpp"
#include "history_test_support.hpp"
#include "support/history_fakes.hpp"
#include "support/recorded_events.hpp"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brimvale::engine::history::testing {
namespace {

using ::testing::StartsWith;

TEST(HistoryTextCounts, WordsAreRunsOfNonBlanksAndCharsAreCodePoints) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t words, chars;
    };
    // Blanks include the Unicode space separators and the line separator, but not the zero width
    // space. Characters are code points, not bytes: "  two   words  " is 2 + 3 + 3 + 5 + 2 = 15.
    // The literal after \xFF is split because a hex escape would otherwise swallow the "b" as
    // another digit.
    const std::vector<Case> cases = {
        {"empty", "", 0, 0},
        {"only blanks", " \t\n\r\v\f", 0, 6},
        {"blanks around and between", "  two   words  ", 2, 15},
        {"no-break space", "a\u00A0b", 2, 3},
        {"ideographic space", "a\u3000b", 2, 3},
        {"narrow no-break and line separator", "a\u202Fb\u2028c", 3, 5},
        {"zero width space is not blank", "a\u200Bb", 1, 3},
        {"Cyrillic", "привет мир", 2, 10},
        {"outside the BMP", "😀 x", 2, 3},
        {"malformed byte counts as one", "a\xFF" "b", 1, 3},
        {"truncated sequence", "ab\xD0", 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_words(c.text), c.words);
        EXPECT_EQ(count_chars(c.text), c.chars);
    }
}

// The fields are grouped by type, not in table order. They are filled by position, so their order
// must match the SELECT in stats().
struct StatsRow {
    std::int64_t total_count, total_words, total_chars, record_count;
    double total_duration, record_duration;
    std::string first_use, record_date;
};

class HistoryAddTest : public HistoryDbTest {
protected:
    // Takes the database lock itself, so callers let go of theirs first. If the row cannot be
    // read, the result is all zeros and empty strings.
    StatsRow stats() {
        auto held = lock_history_db();
        auto q = held.connection()->prepare(
            "SELECT total_count, total_words, total_chars, record_count, total_duration, record_duration, first_use, "
            "record_date FROM stats_accumulator WHERE id = 1");
        StatsRow r{};
        if (q && *q->step()) {
            r = {q->column_int64(0), q->column_int64(1),  q->column_int64(2), q->column_int64(3),
                 q->column_double(4), q->column_double(5), q->column_text(6), q->column_text(7)};
        }
        return r;
    }
    // A failed insert is reported as a test failure and gives an empty entry, so the test can
    // carry on. The duration matters only to tests that add up times.
    InsertedEntry add(const std::string& text, double duration = 1.0) {
        auto stored = insert_history_entry(history_db(), NewHistoryEntry{.text = text, .duration_secs = duration}, clock.clock());
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
        return stored ? *stored : InsertedEntry{};
    }
};

TEST_F(HistoryAddTest, FirstEntryIsStampedAndStartsTheStatistics) {
    NewHistoryEntry entry{
        .text = "  two   words  ",
        .language = "en",
        .duration_secs = 2.5,
        .model_id = "ggml-base",
        .service = "whisper-cpp",
        .audio_path = "/rec/a.wav",
        .segments = R"([{"start":0,"end":2.5,"text":"two words"}])",
        .raw_text = std::nullopt,
        .llm_mode = "polish",
        .llm_provider = "openai",
        .llm_model = "gpt-x",
    };
    // The odd milliseconds and the +03:00 offset make both visible in the stored timestamp, which
    // is local time with its offset and not UTC.
    clock.set(local_instant(2026, 1, 15, 10, 30, 0, hours{3}) + milliseconds(123));
    auto stored = insert_history_entry(history_db(), entry, clock.clock());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->id, 1);
    EXPECT_FALSE(stored->stats_warning);

    {
    // The surrounding braces release the lock and finish the statement before stats() asks for the
    // same database.
    auto held = lock_history_db();
    auto q = held.connection()->prepare(
        "SELECT timestamp, text, language, duration_secs, model_id, service, audio_path, is_starred, segments, "
        "raw_text, llm_mode, llm_provider, llm_model FROM transcriptions WHERE id = 1");
    ASSERT_TRUE(q && *q->step());
    EXPECT_EQ(q->column_text(0), "2026-01-15T10:30:00.123+03:00");
    EXPECT_EQ(q->column_text(1), entry.text);
    EXPECT_EQ(q->column_text(2), "en");
    EXPECT_DOUBLE_EQ(q->column_double(3), 2.5);
    EXPECT_EQ(q->column_text(4), "ggml-base");
    EXPECT_EQ(q->column_text(5), "whisper-cpp");
    EXPECT_EQ(q->column_optional_text(6), entry.audio_path);
    EXPECT_EQ(q->column_int64(7), 0);
    EXPECT_EQ(q->column_optional_text(8), entry.segments);
    EXPECT_TRUE(q->is_null(9)) << "an absent optional is stored as NULL";
    EXPECT_EQ(q->column_optional_text(10), entry.llm_mode);
    EXPECT_EQ(q->column_optional_text(11), entry.llm_provider);
    EXPECT_EQ(q->column_optional_text(12), entry.llm_model);
    }

    // The first entry sets first_use and becomes the record day at once, since 1 is more than the
    // initial 0.
    const auto s = stats();
    EXPECT_EQ(s.first_use, "2026-01-15");
    EXPECT_EQ(s.total_count, 1);
    EXPECT_DOUBLE_EQ(s.total_duration, 2.5);
    EXPECT_EQ(s.total_words, 2);
    EXPECT_EQ(s.total_chars, 15);
    EXPECT_EQ(s.record_date, "2026-01-15");
    EXPECT_EQ(s.record_count, 1);
    EXPECT_DOUBLE_EQ(s.record_duration, 2.5);
}

TEST_F(HistoryAddTest, RecordDayMovesOnlyWhenTodayOutnumbersIt) {
    // Seeds an earlier day that holds the record with three entries. total_count is left alone, so
    // the totals checked below come from this test's inserts.
    exec("UPDATE stats_accumulator SET record_count = 3, record_date = '2026-01-10', record_duration = 9.0, "
         "first_use = '2026-01-01' WHERE id = 1");
    // Three entries today equal the seeded three, and a tie does not move the record. Their
    // durations are 1, 2 and 3 seconds.
    for (int i = 0; i < 3; ++i) add("entry", 1.0 + i);
    auto s = stats();
    EXPECT_EQ(s.record_date, "2026-01-10") << "a tie keeps the earlier record";
    EXPECT_EQ(s.record_count, 3);
    EXPECT_EQ(s.first_use, "2026-01-01") << "first_use is written only while empty";

    add("fourth", 4.0);
    s = stats();
    EXPECT_EQ(s.record_date, "2026-01-15");
    EXPECT_EQ(s.record_count, 4);
    // The record duration is the sum over the new record day, 10 seconds; the 9.0 of the old day
    // is replaced, not added to.
    EXPECT_DOUBLE_EQ(s.record_duration, 1.0 + 2.0 + 3.0 + 4.0);
    EXPECT_EQ(s.total_count, 4);
}

TEST_F(HistoryAddTest, EntriesAroundMidnightCountForTheirLocalDay) {
    // The two entries are one millisecond apart but fall on different local days. In UTC both
    // would belong to the 15th.
    clock.set(local_instant(2026, 1, 15, 23, 59, 59, hours{3}) + milliseconds(999));
    add("late");
    clock.set(local_instant(2026, 1, 16, 0, 0, 0, hours{3}));
    add("early");
    EXPECT_EQ(query_text("SELECT group_concat(timestamp, ' ') FROM transcriptions ORDER BY id"),
              "2026-01-15T23:59:59.999+03:00 2026-01-16T00:00:00.000+03:00");
    // One entry on each day: the second day ties the first and stays behind.
    const auto s = stats();
    EXPECT_EQ(s.record_date, "2026-01-15");
    EXPECT_EQ(s.record_count, 1);
}

TEST_F(HistoryAddTest, MidnightBetweenInsertAndStatisticsCountsTheNewDay) {
    // The first reading stamps the row; the statistics read the clock again
    // after midnight, when the new day holds no entry yet.
    int readings = 0;
    const auto before = local_instant(2026, 1, 15, 23, 59, 59, hours{3}) + milliseconds(999);
    // Only the first reading is before midnight; later ones give 00:00:00.001 on the 16th. The
    // second function supplies the fixed offset of three hours.
    LocalClock crossing{[&] { return readings++ == 0 ? before : before + milliseconds(2); },
                        [](TimePoint) { return seconds(hours{3}); }};
    auto stored = insert_history_entry(history_db(), NewHistoryEntry{.text = "edge"}, crossing);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->stats_warning);
    const auto s = stats();
    EXPECT_EQ(s.total_count, 1);
    // first_use comes from the second reading, so it is the 16th although the row is stamped on
    // the 15th.
    EXPECT_EQ(s.first_use, "2026-01-16");
    // The 16th holds no rows, and 0 does not exceed the initial 0, so the record stays unset. The
    // entry still counts in the totals.
    EXPECT_EQ(s.record_count, 0);
    EXPECT_EQ(s.record_date, "");
}

// SQLite calls this just before each commit on the connection it is registered with, passing back
// the pointer given at registration. A nonzero result would turn the commit into a rollback.
int count_commit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;  // let the commit go on
}

// A kill between two commits once left the totals behind the rows for good.
TEST_F(HistoryAddTest, EntryAndStatisticsCommitTogether) {
    int commits = 0;
    {
        // The lock is held just long enough to install the hook, because the insert below needs
        // the database too.
        auto held = lock_history_db();
        sqlite3_commit_hook(held.connection()->handle(), count_commit, &commits);
    }
    add("one two three");
    // A single commit means that the row and the statistics become durable at the same moment. Two
    // transactions would count 2.
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(stats().total_count, query_int("SELECT COUNT(*) FROM transcriptions"));
    auto held = lock_history_db();
    // The counter is a local variable, so the hook is removed before the connection outlives it
    // and writes through a dead pointer.
    sqlite3_commit_hook(held.connection()->handle(), nullptr, nullptr);
}

TEST_F(HistoryAddTest, FailedStatisticsKeepTheEntryAndComeBackAsAWarning) {
    struct Case {
        const char* name;
        std::string setup;
        std::string warning_prefix;
    };
    // Each case breaks a later or earlier step of the statistics: first_use is set first, then the
    // totals, then the record day, then comes the commit. The triggers abort on one column each,
    // so the steps before it have already run. In the commit case the trigger adds a reference to
    // a parent 42 that does not exist, and the deferred check lets it pass until the end.
    const std::vector<Case> cases = {
        // A deferred foreign-key violation only shows at COMMIT.
        {"commit fails",
         "CREATE TABLE stats_parent (id INTEGER PRIMARY KEY);"
         "CREATE TABLE stats_guard (ref INTEGER REFERENCES stats_parent(id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER stats_guard_t AFTER UPDATE ON stats_accumulator BEGIN INSERT INTO stats_guard VALUES (42); END;",
         "Failed to commit stats transaction: FOREIGN KEY constraint failed"},
        {"record update fails",
         "CREATE TRIGGER stats_record_t BEFORE UPDATE OF record_count ON stats_accumulator "
         "BEGIN SELECT RAISE(ABORT, 'record frozen'); END;",
         "Failed to update record day: record frozen"},
        {"totals update fails",
         "CREATE TRIGGER stats_total_t BEFORE UPDATE OF total_count ON stats_accumulator "
         "BEGIN SELECT RAISE(ABORT, 'totals frozen'); END;",
         "Failed to increment stats: totals frozen"},
        {"table missing", "DROP TABLE stats_accumulator;",
         "Failed to set first_use: no such table: stats_accumulator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Triggers and dropped tables stay in the schema, so each case needs a new database.
        start_fresh();
        exec(c.setup);
        // With the table dropped there is no row to read back, so the rollback checks are skipped.
        const bool has_stats = c.setup.find("DROP TABLE") == std::string::npos;

        auto stored = insert_history_entry(history_db(), NewHistoryEntry{.text = "kept anyway", .duration_secs = 3.0}, clock.clock());
        // The insert must count as a success although the statistics failed; the trouble travels
        // in the optional warning.
        ASSERT_TRUE(stored) << stored.error();
        ASSERT_TRUE(stored->stats_warning);
        EXPECT_THAT(*stored->stats_warning, StartsWith(c.warning_prefix));
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions WHERE text = 'kept anyway'"), 1);
        if (has_stats) {
            const auto s = stats();
            EXPECT_EQ(s.total_count, 0) << "the statistics transaction was rolled back";
            // first_use is written before the step that fails in these cases, so an empty value
            // proves that the whole statistics part was undone and not just its last statement.
            EXPECT_EQ(s.first_use, "");
            EXPECT_EQ(s.record_count, 0);
        }
    }
}

// Feeds ready outcomes to the publisher and checks the one event and the log. An entry whose
// statistics failed is still announced as added, because its row exists; the trouble goes to the
// log alone.
TEST(HistoryAddPublish, AnnouncesStoredAndFailedEntries) {
    struct Sent {
        std::string event;
        nlohmann::json payload;
    };
    struct Case {
        const char* name;
        tl::expected<InsertedEntry, std::string> outcome;
        Sent expected;
        std::string warning;  // "" when none
    };
    // The log line puts its own prefix before the message it receives, so the second case has two
    // "Failed to" parts in a row.
    const std::vector<Case> cases = {
        {"stored", InsertedEntry{7, std::nullopt}, {"bv:history_entry_added", {{"id", 7}}}, ""},
        {"stored, statistics failed", InsertedEntry{8, std::string("Failed to commit stats transaction: busy")},
         {"bv:history_entry_added", {{"id", 8}}},
         "Failed to increment stats: Failed to commit stats transaction: busy"},
        {"not stored", tl::unexpected(std::string("History DB not initialized")),
         {"bv:history_save_failed", {{"error", "History DB not initialized"}}},
         "Failed to save history entry: History DB not initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture must be in place before the call, and a new one for each case keeps earlier
        // warnings out of the count.
        LogCapture logs;
        brimvale::test::RecordedEvents events;
        publish_history_insert(c.outcome, events);
        const auto sent = events.all();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, c.expected.event);
        EXPECT_EQ(sent[0].payload, c.expected.payload);
        if (c.warning.empty()) {
            // A plain success must stay silent at warning level; checking only for an expected
            // text would miss a stray warning.
            EXPECT_EQ(logs.count(log::Level::Warn), 0u) << logs.dump();
        } else {
            EXPECT_TRUE(logs.has(log::Level::Warn, c.warning)) << logs.dump();
        }
    }
}

}  // namespace
}  // namespace brimvale::engine::history::testing
