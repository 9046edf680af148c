/*
 * Checks the figures collect_history_stats answers, on a real database and a clock fixed at
 * +03:00. Today, month, streak and model figures follow the rows of transcriptions, while totals,
 * average and record day come from the running stats_accumulator row, so the two can differ after
 * a deletion or a reset. Tests about calendar days store rows with chosen stamps; the test of
 * totals goes through insert_history_entry. The last tests damage the stored data to show which
 * failures reach the caller.
 */
#include "engine/history/history_add.hpp"
#include "engine/history/history_stats.hpp"
#include "history_test_support.hpp"
#include "support/history_fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brimvale::engine::history::testing {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

class HistoryStatsTest : public HistoryDbTest {
protected:
    // On failure this answers a null value, on which at() throws, so the test ends there after the
    // recorded error.
    json stats() {
        auto collected = collect_history_stats(history_db(), clock.clock());
        EXPECT_TRUE(collected) << (collected ? "" : collected.error());
        return collected ? *collected : json();
    }
    // A row at h:mi local time, `days_back` days before the clock's day.
    std::int64_t add_at(int days_back, int h, int mi, const std::string& text = "entry", double duration = 1.0,
                        const std::string& model = "") {
        // Adding 3 hours before the floor finds the local day, and taking them off below turns
        // local time back into an instant. With the clock at 07:30 UTC, add_at(0, 0, 30) means
        // 00:30 on January 15 local time, which is 21:30 UTC on the 14th. The 3 hours must equal
        // the offset of the fixture's clock.
        const auto day = floor<days>(clock.now() + hours{3}) - days(days_back);
        return add_row(clock.stamp(day + hours{h} + minutes{mi} - hours{3}), text, duration, model);
    }
};

TEST_F(HistoryStatsTest, EmptyHistoryAnswersZerosAndTheFileSize) {
    const auto s = stats();
    for (const char* key : {"today_count", "today_words", "month_count", "month_words", "total_count", "total_words",
                            "total_chars", "streak_days"}) {
        EXPECT_EQ(s.at(key), 0) << key;
    }
    for (const char* key : {"today_duration", "month_duration", "total_duration", "avg_duration"}) {
        EXPECT_EQ(s.at(key), 0.0) << key;
    }
    EXPECT_EQ(s.at("top_model"), "");
    EXPECT_EQ(s.at("model_breakdown"), json::array());
    EXPECT_TRUE(s.at("record_day").is_null());
    // SQLite may keep recent writes in this side file, so its size counts too; it adds 0 when the
    // file does not exist.
    const fs::path wal = db_path.string() + "-wal";
    EXPECT_EQ(s.at("disk_bytes"),
              static_cast<std::int64_t>(fs::file_size(db_path) + (fs::exists(wal) ? fs::file_size(wal) : 0)));
    EXPECT_GT(s.at("disk_bytes").get<std::int64_t>(), 0);
    // The 8 counts, 4 durations and 4 single checks above cover all 16 keys, so a new key fails
    // here until it is added.
    EXPECT_EQ(s.size(), 16u);
}

TEST_F(HistoryStatsTest, StreakCountsConsecutiveLocalDaysEndingAtTheLatestEntry) {
    // The clock reads 2026-01-15 10:30 at +03:00.
    struct Entry {
        int days_back, hour, minute;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int expected;
    };
    // In the first case January 15, 14 and 13 have entries and the 12th has none, so the streak is
    // 3 and the entry of the 11th is left out. A streak may also end before today. Entries at
    // 12:00 or 18:00 today lie after the clock's 10:30 and still count.
    const std::vector<Case> cases = {
        {"three days to today, gap before", {{0, 12, 0}, {1, 12, 0}, {2, 12, 0}, {4, 12, 0}}, 3},
        {"ends yesterday", {{1, 12, 0}, {2, 12, 0}}, 2},
        {"gap right after the latest day", {{0, 12, 0}, {2, 12, 0}, {3, 12, 0}}, 1},
        {"several entries a day", {{0, 9, 0}, {0, 18, 0}, {1, 9, 0}}, 2},
        // 00:30 local is still the previous day in UTC; by local day these
        // are two consecutive days, by UTC date only one.
        {"just after local midnight", {{0, 0, 30}, {1, 12, 0}}, 2},
        {"just before local midnight", {{1, 23, 45}, {3, 12, 0}}, 1},
        {"older than the window", {{400, 12, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so rows of the case before would lengthen the streak.
        exec("DELETE FROM transcriptions");
        for (const auto& e : c.entries) add_at(e.days_back, e.hour, e.minute);
        EXPECT_EQ(stats().at("streak_days"), c.expected);
    }
}

TEST_F(HistoryStatsTest, TodayAndMonthFiguresUseTheLocalCalendar) {
    // The stamps below are fixed text, so the clock is set here to the day they are written
    // around.
    clock.set(local_instant(2026, 1, 15, 10, 30, 0, hours{3}));
    add_row("2026-01-15T10:00:00.000+03:00", "a  b", 2.0);      // two spaces: 3 words in SQL
    add_row("2026-01-15T08:00:00.000+03:00", "", 1.0);          // an empty text adds no words
    add_row("2026-01-01T00:30:00.000+03:00", "x y z", 3.0);     // first minutes of the month
    add_row("2025-12-31T23:30:00.000+03:00", "previous", 4.0);  // last minutes of the month before
    add_row("2026-01-16T00:00:00.000+03:00", "tomorrow", 5.0);  // after today, still this month
    const auto s = stats();
    // Two rows fall on January 15: their durations are 2.0 + 1.0, and their words 3 + 0.
    EXPECT_EQ(s.at("today_count"), 2);
    EXPECT_DOUBLE_EQ(s.at("today_duration").get<double>(), 3.0);
    EXPECT_EQ(s.at("today_words"), 3);
    // January holds the two rows of today, the one of the 1st and the one of the 16th: 2.0 + 1.0 +
    // 3.0 + 5.0 = 11.0. The December row, half an hour before the month began, stays out.
    EXPECT_EQ(s.at("month_count"), 4);
    EXPECT_DOUBLE_EQ(s.at("month_duration").get<double>(), 11.0);
    EXPECT_EQ(s.at("month_words"), 3 + 3 + 1);
}

TEST_F(HistoryStatsTest, TotalsOutliveDeletionsAndResetWhileRowFiguresFollowTheRows) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(insert_history_entry(history_db(), {.text = "two words", .duration_secs = 2.0, .model_id = "ggml-base"},
                                         clock.clock()));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(insert_history_entry(history_db(), {.text = "one", .duration_secs = 4.0, .model_id = "parakeet-tdt"},
                                         clock.clock()));
    }
    // An entry without a model counts in the totals but gets no line in the model breakdown.
    ASSERT_TRUE(insert_history_entry(history_db(), {.text = "none", .duration_secs = 6.0}, clock.clock()));

    auto s = stats();
    EXPECT_EQ(s.at("model_breakdown"), json::parse(R"([{"model_id":"ggml-base","count":5},
                                                       {"model_id":"parakeet-tdt","count":3}])"));
    EXPECT_EQ(s.at("top_model"), "ggml-base");
    EXPECT_EQ(s.at("total_count"), 9);
    EXPECT_EQ(s.at("total_words"), 5 * 2 + 3 + 1);
    // 5 entries of 2 seconds, 3 of 4 and 1 of 6 make 10 + 12 + 6 = 28.
    EXPECT_DOUBLE_EQ(s.at("total_duration").get<double>(), 28.0);
    EXPECT_DOUBLE_EQ(s.at("avg_duration").get<double>(), 28.0 / 9);
    // The clock does not move between the inserts, so all nine entries fall on one day, and that
    // day is the record.
    EXPECT_EQ(s.at("record_day"), json::parse(R"({"date":"2026-01-15","count":9,"duration":28.0})"));
    EXPECT_EQ(s.at("streak_days"), 1);

    // Removes 5 of the 9 rows. The row figures drop to 4, and the top model passes to the one with
    // the most rows left.
    exec("DELETE FROM transcriptions WHERE model_id = 'ggml-base'");
    s = stats();
    EXPECT_EQ(s.at("month_count"), 4);
    EXPECT_EQ(s.at("today_count"), 4);
    EXPECT_EQ(s.at("total_count"), 9) << "the running total keeps deleted entries";
    EXPECT_EQ(s.at("top_model"), "parakeet-tdt");

    // A reset of the running statistics, as the history commands make it.
    exec("UPDATE stats_accumulator SET total_count = 0, total_words = 0, total_chars = 0, record_count = 0, "
         "total_duration = 0.0, record_duration = 0.0, record_date = '', last_reset = '2026-01-15' WHERE id = 1");
    s = stats();
    EXPECT_EQ(s.at("total_count"), 0);
    // With a count of 0 there is nothing to divide by, and the average is answered as 0.0.
    EXPECT_EQ(s.at("avg_duration"), 0.0);
    EXPECT_TRUE(s.at("record_day").is_null());
    EXPECT_EQ(s.at("today_count"), 4);
}

TEST_F(HistoryStatsTest, NonFiniteFiguresBecomeNull) {
    // 1e999 is beyond the range of a double, so SQLite stores infinity, which JSON cannot express.
    // The average, infinity divided by 1, is not finite either.
    exec("UPDATE stats_accumulator SET total_count = 1, total_duration = 1e999, record_date = '2026-01-01', "
         "record_count = 1, record_duration = -1e999 WHERE id = 1");
    const auto s = stats();
    EXPECT_TRUE(s.at("total_duration").is_null());
    EXPECT_TRUE(s.at("avg_duration").is_null());
    // The record day itself remains an object; its duration alone turns null.
    EXPECT_TRUE(s.at("record_day").at("duration").is_null());
}

TEST_F(HistoryStatsTest, OnlyThePeriodQueryFailsTheCall) {
    add_at(0, 9, 0, "kept", 1.0, "m");
    exec("DROP TABLE stats_accumulator");
    auto s = stats();
    EXPECT_EQ(s.at("today_count"), 1);
    EXPECT_EQ(s.at("total_count"), 0) << "missing totals fall back to zeros";
    EXPECT_TRUE(s.at("record_day").is_null());

    // The period figures read this table, so with its name gone the call as a whole must fail,
    // unlike with the missing totals above.
    exec("ALTER TABLE transcriptions RENAME TO transcriptions_moved");
    auto failed = collect_history_stats(history_db(), clock.clock());
    // Stops the test on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("Period stats query failed: no such table: transcriptions"));
}

}  // namespace
}  // namespace brimvale::engine::history::testing
