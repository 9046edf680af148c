/*
 * Turns an instant into local date and time text for the history. The formatting functions share
 * split_local, which asks the clock for the UTC offset at that very instant, shifts the instant by
 * it and splits the result into calendar fields. The clock is a pair of functions, so the system
 * zone and a fixed offset go through the same code.
 */
#include "engine/history/history_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace brimvale::engine::history {
namespace {

using namespace std::chrono;

struct LocalFields {
    int year;
    unsigned month, day;
    long long hour, minute, second, millis;
    long long offset_seconds;
};

LocalFields split_local(const LocalClock& clock, TimePoint instant) {
    const seconds offset = clock.utc_offset(instant);
    const auto local_ms = floor<milliseconds>(instant) + duration_cast<milliseconds>(offset);
    // floor rounds towards the past, so in_day stays within 0 to 86,399,999 even before 1970. For
    // 22:30:00.123 UTC at +03:00 the local day is the next one and in_day is 5,400,123, giving
    // 01:30:00.123.
    const auto day_point = floor<days>(local_ms);
    year_month_day ymd{sys_days{day_point.time_since_epoch()}};
    const long long in_day = (local_ms - day_point).count();
    LocalFields f{};
    f.year = static_cast<int>(ymd.year());
    f.month = static_cast<unsigned>(ymd.month());
    f.day = static_cast<unsigned>(ymd.day());
    f.millis = in_day % 1000;
    f.second = (in_day / 1000) % 60;
    f.minute = (in_day / 60'000) % 60;
    f.hour = in_day / 3'600'000;
    f.offset_seconds = offset.count();
    return f;
}

}  // namespace

const LocalClock& system_local_clock() {
    static const LocalClock clock{
        [] { return system_clock::now(); },
        [](TimePoint instant) {
            const std::time_t t = system_clock::to_time_t(instant);
            std::tm tm{};
            // When the conversion fails, the time is shown as UTC.
            if (!localtime_r(&t, &tm)) return seconds{0};
            return seconds{tm.tm_gmtoff};
        },
    };
    return clock;
}

LocalClock fixed_local_clock(TimePoint instant, std::chrono::seconds offset) {
    return LocalClock{[instant] { return instant; }, [offset](TimePoint) { return offset; }};
}

std::string local_timestamp(const LocalClock& clock, TimePoint instant) {
    const auto f = split_local(clock, instant);
    // The sign is printed separately, so the parts must be positive: -12600 seconds gives '-', 3
    // and 30, hence "-03:30".
    const long long abs_offset = std::llabs(f.offset_seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", f.year, f.month, f.day, f.hour,
                       f.minute, f.second, f.millis, f.offset_seconds < 0 ? '-' : '+', abs_offset / 3600,
                       (abs_offset / 60) % 60);
}

std::string local_date(const LocalClock& clock, TimePoint instant) {
    const auto f = split_local(clock, instant);
    return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

std::string local_month_start(const LocalClock& clock, TimePoint instant) {
    const auto f = split_local(clock, instant);
    return fmt::format("{:04}-{:02}-01", f.year, f.month);
}

std::string local_compact_time(const LocalClock& clock, TimePoint instant) {
    const auto f = split_local(clock, instant);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}.{:03}", f.year, f.month, f.day, f.hour, f.minute, f.second,
                       f.millis);
}

}  // namespace brimvale::engine::history
