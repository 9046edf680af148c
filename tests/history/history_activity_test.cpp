/*
 * Checks two read-only answers from the history database: the number of entries per day and the
 * statistics of voice commands. The fixture supplies the database and a clock that stands at
 * 2026-01-15, so the expected dates are fixed. Tests store rows first, then query and compare the
 * whole JSON answer. Taking the database away makes both queries fail with the same message.
 */
#include "engine/history/history_activity.hpp"
#include "history_entries_fixture.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

namespace brimvale::engine::history::testing {
namespace {

class DailyActivityTest : public HistoryEntriesTest {
protected:
    // A failed query is recorded as a test failure and yields a null value, so the caller can go
    // on without reading an absent answer.
    Json days(const Json& params) {
        auto answer = get_daily_activity(history_db(), params, clock.clock());
        EXPECT_TRUE(answer) << error_text(answer);
        return answer ? (*answer)["days"] : Json();
    }
};

TEST_F(DailyActivityTest, AnswersTheLastDaysWithTodayLast) {
    struct Case {
        Json params;
        std::size_t length;
    };
    // An absent or null count means 7, and so does a parameter value that is no object. Larger
    // counts are capped at 366.
    const std::vector<Case> cases = {
        {Json::object(), 7},          {Json{{"days", 1}}, 1},   {Json{{"days", 365}}, 365},
        {Json{{"days", 366}}, 366},   {Json{{"days", 400}}, 366}, {Json{{"days", nullptr}}, 7},
        {Json::array(), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const Json list = days(c.params);
        ASSERT_EQ(list.size(), c.length);
        EXPECT_EQ(list.back(), (Json{{"date", "2026-01-15"}, {"count", 0}}));
    }
    const Json year = days({{"days", 366}});
    // Today is one of the 366 days, so the first lies 365 days back.
    EXPECT_EQ(year.front()["date"], "2025-01-15");
    EXPECT_EQ(days({{"days", 0}}), Json::array());
    // A fractional or negative count is refused, never read as the default.
    for (const Json& bad : {Json(7.5), Json(-3)}) {
        EXPECT_FALSE(get_daily_activity(history_db(), {{"days", bad}}, clock.clock())) << bad.dump();
    }
}

TEST_F(DailyActivityTest, EntriesCountOnTheLocalDayTheyWereStoredOn) {
    // Grouping by the UTC date would move this entry to the 14th.
    add({.timestamp = "2026-01-15T00:30:00.000+03:00"});  // 21:30 UTC the day before
    add({.timestamp = "2026-01-15T10:00:00.000+03:00"});
    add({.timestamp = "2026-01-13T23:59:59.999+03:00"});
    add({.timestamp = "2026-01-12T23:59:59.999+03:00"});  // one day before the window
    add({.timestamp = "2026-01-16T08:00:00.000+03:00"});  // later than today: not shown
    EXPECT_EQ(days({{"days", 3}}), (Json{{{"date", "2026-01-13"}, {"count", 1}},
                                         {{"date", "2026-01-14"}, {"count", 0}},
                                         {{"date", "2026-01-15"}, {"count", 2}}}));
}

TEST_F(DailyActivityTest, ClosedDatabaseIsReportedBeforeTheDaysAreLookedAt) {
    (void)take_history_db();
    // Zero days would give an empty list on an open database, so the error shows which check comes
    // first.
    EXPECT_EQ(error_text(get_daily_activity(history_db(), {{"days", 0}}, clock.clock())), "Engine error: History DB not initialized");
}

TEST_F(HistoryEntriesTest, VoiceCommandStatsMostFiredFirstThenMostRecent) {
    EXPECT_EQ(*get_voice_command_stats(history_db()), (Json{{"stats", Json::array()}}));
    // Two commands tie at 3, and the later last_fired_at, 200, puts "undo" ahead of "copy".
    exec("INSERT INTO voice_command_stats VALUES ('copy', 3, 100), ('paste', 5, 50), ('undo', 3, 200)");
    EXPECT_EQ(*get_voice_command_stats(history_db()),
              (Json{{"stats",
                     {{{"command_id", "paste"}, {"fire_count", 5}, {"last_fired_at", 50}},
                      {{"command_id", "undo"}, {"fire_count", 3}, {"last_fired_at", 200}},
                      {{"command_id", "copy"}, {"fire_count", 3}, {"last_fired_at", 100}}}}}));
    (void)take_history_db();
    EXPECT_EQ(error_text(get_voice_command_stats(history_db())), "Engine error: History DB not initialized");
}

}  // namespace
}  // namespace brimvale::engine::history::testing
