/*
 * Answers two read-only questions from the history database as JSON: how many transcriptions each
 * recent day had, and how often voice commands fired. Both functions prepare a statement inside
 * the callback given to with_history_db, turn rows into a JSON array and wrap it in an object.
 * Inside the callback errors are plain strings; they become engine errors only at the end of each
 * function.
 */
#include "engine/history/history_activity.hpp"

#include "engine/history/history_db.hpp"
#include "engine/history/history_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace brimvale::engine::history {
namespace {

using Json = nlohmann::json;

// ?1 = the date modifier "-<n> days", ?2 = today's local date. The calendar
// walks back from today; the counts take the stored local day as text, which
// lets the timestamp index serve the range and keeps early-morning and
// late-evening entries on their own day (date() would move them to UTC).
constexpr std::string_view kDailyActivityQuery = R"sql(
    WITH RECURSIVE dates(d) AS (
        SELECT ?2
        UNION ALL
        SELECT date(d, '-1 day') FROM dates WHERE d > date(?2, ?1)
    ),
    counts AS (
        SELECT substr(timestamp, 1, 10) AS day, COUNT(*) AS cnt
        FROM transcriptions
        WHERE timestamp >= date(?2, ?1)
        GROUP BY substr(timestamp, 1, 10)
    )
    SELECT dates.d, COALESCE(t.cnt, 0) FROM dates LEFT JOIN counts t ON t.day = dates.d
    ORDER BY dates.d ASC
)sql";

// Relies on the column order of the daily query: the day first, then its count, which is 0 for a
// day without entries.
Json daily_activity_row_to_json(const Statement& row) {
    return Json{{"date", row.column_text(0)}, {"count", row.column_int64(1)}};
}

// SQLite can store a value of another type than the column declares, so the type is checked for
// each row. NULL fails this test as well.
bool is_integer_column(const Statement& row, int column) {
    return row.column_type(column) == Statement::ColumnType::Integer;
}

}  // namespace

AppResult<Json> get_daily_activity(HistoryDb& history, const Json& params, const LocalClock& clock) {
    const auto days_param = optional_limit(params, "days");
    if (!days_param) return tl::unexpected(days_param.error());
    const std::uint32_t days = days_param->value_or(kDefaultActivityDays);
    // Today is taken once from the given clock and bound into the query, so calendar and counts
    // share the same last day, in local time.
    const std::string today = local_date(clock, clock.now());
    auto answer = with_history_db(history, [&](Connection& db) -> tl::expected<Json, std::string> {
        // Zero needs its own answer: the unsigned subtraction below would wrap round to a huge
        // number of days.
        if (days == 0) return Json{{"days", Json::array()}};
        // Today is itself one of the days, so the query goes back one fewer than asked. For 7 days
        // the modifier is "-6 days": if today is the 10th, the list runs from the 4th to the 10th.
        // Requests above the maximum are cut down to it without an error.
        const std::uint32_t back = std::min(days, kMaxActivityDays) - 1;
        auto query = db.prepare(kDailyActivityQuery);
        if (!query) return tl::unexpected(fmt::format("Failed to prepare daily_activity query: {}", query.error()));
        // The order matters: the modifier is ?1 and today's date is ?2.
        if (auto bound = query->bind_all(fmt::format("-{} days", back), today); !bound) {
            return tl::unexpected(fmt::format("Failed to query daily activity: {}", bound.error()));
        }
        // Rows arrive oldest first, and days without transcriptions are present, so a caller need
        // not fill gaps.
        auto list = Json::array();
        auto read = for_each_row(*query, "Failed to query daily activity", "Failed to collect daily activity",
                                 [&](const Statement& row) -> tl::expected<void, std::string> {
                                     list.push_back(daily_activity_row_to_json(row));
                                     return {};
                                 });
        if (!read) return tl::unexpected(std::move(read.error()));
        return Json{{"days", std::move(list)}};
    });
    if (!answer) return tl::unexpected(AppError::engine(std::move(answer.error())));
    return std::move(*answer);
}

// Commands with the highest count come first; among equal counts, the one fired most recently
// leads.
AppResult<Json> get_voice_command_stats(HistoryDb& history) {
    auto answer = with_history_db(history, [](Connection& db) -> tl::expected<Json, std::string> {
        auto query = db.prepare(
            "SELECT command_id, fire_count, last_fired_at FROM voice_command_stats "
            "ORDER BY fire_count DESC, last_fired_at DESC");
        if (!query) {
            return tl::unexpected(fmt::format("Failed to prepare voice_command_stats query: {}", query.error()));
        }
        // Created explicitly as an array, since a default JSON value is null; with no rows the
        // answer holds an empty list.
        auto stats = Json::array();
        auto read = for_each_row(*query, "Failed to execute voice_command_stats query", "Row read failed",
                                 [&](const Statement& row) -> tl::expected<void, std::string> {
                                     // Checked before the values are read, so a value of the wrong
                                     // type is reported and not converted into a plausible-looking
                                     // text or number.
                                     if (row.column_type(0) != Statement::ColumnType::Text ||
                                         !is_integer_column(row, 1) || !is_integer_column(row, 2)) {
                                         return tl::unexpected(std::string("invalid column type"));
                                     }
                                     stats.push_back(Json{{"command_id", row.column_text(0)},
                                                          {"fire_count", row.column_int64(1)},
                                                          {"last_fired_at", row.column_int64(2)}});
                                     return {};
                                 });
        if (!read) return tl::unexpected(std::move(read.error()));
        return Json{{"stats", std::move(stats)}};
    });
    if (!answer) return tl::unexpected(AppError::engine(std::move(answer.error())));
    return std::move(*answer);
}

}  // namespace brimvale::engine::history
