#pragma once
// Local wall-clock time for the history: stored timestamps, the local day and
// the date bounds of the day, month and age ranges. Every history function
// that reads the clock takes a LocalClock, so tests pin both the instant and
// the time zone.
//
// Stored timestamps read "2026-01-15T10:30:00.123+03:00": local time with
// milliseconds and the UTC offset in force at that instant. Their first ten
// characters are the local day, and ranges compare them as text against
// "YYYY-MM-DD" dates or other timestamps, so every format here keeps a
// four-digit year to stay in sort order.

#include <chrono>
#include <functional>
#include <string>

namespace brimvale::engine::history {

using TimePoint = std::chrono::system_clock::time_point;

struct LocalClock {
    // The current instant.
    std::function<TimePoint()> now;
    // Offset of local time from UTC at a given instant (east positive),
    // including daylight saving time when it applies then.
    std::function<std::chrono::seconds(TimePoint)> utc_offset;
};

// The system clock in the process's time zone (localtime_r, honouring TZ).
const LocalClock& system_local_clock();

// A clock that always reads `instant` in a zone with a fixed offset.
LocalClock fixed_local_clock(TimePoint instant, std::chrono::seconds offset);

// "%Y-%m-%dT%H:%M:%S%.3f%:z" of `instant` in the clock's zone (milliseconds
// truncated). The system clock's range (years 1678 to 2261) keeps the year at
// four digits.
std::string local_timestamp(const LocalClock& clock, TimePoint instant);

// "%Y-%m-%d" of `instant` in the clock's zone.
std::string local_date(const LocalClock& clock, TimePoint instant);

// "%Y-%m-01" of `instant` in the clock's zone.
std::string local_month_start(const LocalClock& clock, TimePoint instant);

// "%Y%m%d_%H%M%S%.3f" of `instant` in the clock's zone (backup file names).
std::string local_compact_time(const LocalClock& clock, TimePoint instant);

}  // namespace brimvale::engine::history
