/*
 * Checks the text forms the history derives from an instant: the stamp with its offset, the date,
 * the first of the month and the compact form. One test sends instants with fixed offsets through
 * a table, so the machine's own zone plays no part. The other switches the time zone of the
 * process, reads the system clock's answers, and puts TZ back for whatever runs next in the
 * process.
 */
#include "engine/history/history_clock.hpp"
#include "history_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brimvale::engine::history::testing {
namespace {

TEST(HistoryClock, FormatsLocalStampsDaysAndMonthStarts) {
    struct Case {
        const char* name;
        TimePoint instant;
        seconds offset;
        const char *stamp, *date, *month, *compact;
    };
    // 21:30 UTC on 15 January is the shared base: at +3 hours it becomes 00:30 on the 16th, so the
    // date and both stamps have to move to the next day together.
    const auto utc = sys_days{year{2026} / 1 / 15} + hours{21} + minutes{30};
    const std::vector<Case> cases = {
        {"east of UTC crosses into the next day", utc + milliseconds(123), hours{3},
         "2026-01-16T00:30:00.123+03:00", "2026-01-16", "2026-01-01", "20260116_003000.123"},
        {"west of UTC", utc, -hours{5}, "2026-01-15T16:30:00.000-05:00", "2026-01-15", "2026-01-01",
         "20260115_163000.000"},
        {"half-hour zone", utc, hours{5} + minutes{30}, "2026-01-16T03:00:00.000+05:30", "2026-01-16",
         "2026-01-01", "20260116_030000.000"},
        {"sub-millisecond part is cut, not rounded", utc + microseconds(999'999), seconds{0},
         "2026-01-15T21:30:00.999+00:00", "2026-01-15", "2026-01-01", "20260115_213000.999"},
        {"last minute of a month, west of UTC", sys_days{year{2026} / 3 / 1} + minutes{30}, -hours{1},
         "2026-02-28T23:30:00.000-01:00", "2026-02-28", "2026-02-01", "20260228_233000.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clock = fixed_local_clock(c.instant, c.offset);
        EXPECT_EQ(local_timestamp(clock, c.instant), c.stamp);
        EXPECT_EQ(local_date(clock, c.instant), c.date);
        EXPECT_EQ(local_month_start(clock, c.instant), c.month);
        EXPECT_EQ(local_compact_time(clock, c.instant), c.compact);
    }
}

TEST(HistoryClock, SystemClockFollowsTheProcessTimeZoneAndDaylightSaving) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    const auto& clock = system_local_clock();
    EXPECT_EQ(local_timestamp(clock, sys_days{year{2026} / 1 / 15} + hours{12}), "2026-01-15T07:00:00.000-05:00");
    EXPECT_EQ(local_timestamp(clock, sys_days{year{2026} / 7 / 15} + hours{12}), "2026-07-15T08:00:00.000-04:00");
    // The clock fetched earlier is used again, so the offset has to be looked up on each call and
    // not remembered from when the clock was obtained.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    EXPECT_EQ(local_timestamp(clock, sys_days{year{2026} / 1 / 15} + hours{20}), "2026-01-16T01:30:00.000+05:30");
    if (saved) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace brimvale::engine::history::testing
