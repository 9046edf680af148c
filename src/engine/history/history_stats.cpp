#include "engine/history/history_stats.hpp"

#include "engine/history/history_db.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

namespace brimvale::engine::history {
namespace {

using nlohmann::json;

// Words as the panel counts them in SQL: ASCII spaces plus one, over
// non-empty texts only. (The running total counts runs of non-blanks
// instead, so the two may differ for texts with repeated spaces.)
constexpr std::string_view kPeriodQuery = R"sql(
    SELECT
        COALESCE(SUM(CASE WHEN timestamp >= ?1 AND timestamp < ?2 THEN 1 ELSE 0 END), 0),
        COALESCE(SUM(CASE WHEN timestamp >= ?1 AND timestamp < ?2 THEN duration_secs ELSE 0.0 END), 0.0),
        COALESCE(SUM(CASE WHEN timestamp >= ?1 AND timestamp < ?2 AND length(text) > 0
                          THEN length(text) - length(replace(text, ' ', '')) + 1 ELSE 0 END), 0),
        COUNT(*),
        COALESCE(SUM(duration_secs), 0.0),
        COALESCE(SUM(CASE WHEN length(text) > 0
                          THEN length(text) - length(replace(text, ' ', '')) + 1 ELSE 0 END), 0)
    FROM transcriptions
    WHERE timestamp >= ?3
)sql";

// The run of consecutive local days ending at the latest day with an entry:
// days are numbered from the latest down, and a day belongs to the run when
// stepping forward by its distance in the numbering lands on the latest day.
// The local day is the first ten characters of the stamp, not date(), which
// would move entries made between local and UTC midnight to another day.
constexpr std::string_view kStreakQuery = R"sql(
    WITH days AS (
        SELECT DISTINCT substr(timestamp, 1, 10) AS d FROM transcriptions WHERE timestamp >= ?1
    ),
    ranked AS (
        SELECT d, ROW_NUMBER() OVER (ORDER BY d DESC) AS rn FROM days
    )
    SELECT COUNT(*) FROM ranked
    WHERE date(d, '+' || (rn - 1) || ' days') = (SELECT MAX(d) FROM days)
)sql";

json real(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json model_count_row_to_json(Statement& row) {
    return json{{"model_id", row.column_text(0)}, {"count", row.column_int64(1)}};
}

// The size of one file, 0 when it cannot be read.
std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

std::int64_t history_disk_bytes(Connection& db) {
    const auto file = db.file_path();
    std::uintmax_t total = size_of(file) + size_of(std::filesystem::path(file.string() + "-wal"));
    // Each recording once, however many entries name it.
    std::set<std::string> audio;
    if (auto query = db.prepare("SELECT DISTINCT audio_path FROM transcriptions WHERE audio_path IS NOT NULL")) {
        while (true) {
            auto row = query->step();
            if (!row || !*row) break;
            if (query->column_type(0) == Statement::ColumnType::Text) audio.insert(query->column_text(0));
        }
    }
    for (const auto& path : audio) total += size_of(path);
    return static_cast<std::int64_t>(total);
}

tl::expected<json, std::string> collect_history_stats(HistoryDb& history, const LocalClock& clock) {
    return with_history_db(history, [&](Connection& db) -> tl::expected<json, std::string> {
        const std::int64_t disk_bytes = history_disk_bytes(db);

        const auto now = clock.now();
        const std::string today = local_date(clock, now);
        const std::string tomorrow = local_date(clock, now + std::chrono::seconds(86400));
        const std::string month_start = local_month_start(clock, now);
        const std::string streak_start = local_date(clock, now - std::chrono::seconds(kStreakWindowSeconds));

        json out = json::object();
        {
            auto period = db.prepare(kPeriodQuery);
            if (!period) return tl::unexpected(fmt::format("Period stats query failed: {}", period.error()));
            if (auto bound = period->bind_all(today, tomorrow, month_start); !bound) {
                return tl::unexpected(fmt::format("Period stats query failed: {}", bound.error()));
            }
            auto row = period->step();
            if (!row) return tl::unexpected(fmt::format("Period stats query failed: {}", row.error()));
            const bool has = *row;
            out["today_count"] = has ? period->column_int64(0) : 0;
            out["today_duration"] = real(has ? period->column_double(1) : 0.0);
            out["today_words"] = has ? period->column_int64(2) : 0;
            out["month_count"] = has ? period->column_int64(3) : 0;
            out["month_duration"] = real(has ? period->column_double(4) : 0.0);
            out["month_words"] = has ? period->column_int64(5) : 0;
        }

        std::int64_t total_count = 0, total_words = 0, total_chars = 0, record_count = 0;
        double total_duration = 0.0, record_duration = 0.0;
        std::string record_date;
        if (auto totals = db.prepare(
                "SELECT total_count, total_duration, total_words, total_chars, record_count, record_date, "
                "record_duration FROM stats_accumulator WHERE id = 1")) {
            if (auto row = totals->step(); row && *row) {
                total_count = totals->column_int64(0);
                total_duration = totals->column_double(1);
                total_words = totals->column_int64(2);
                total_chars = totals->column_int64(3);
                record_count = totals->column_int64(4);
                record_date = totals->column_text(5);
                record_duration = totals->column_double(6);
            }
        }
        out["total_count"] = total_count;
        out["total_duration"] = real(total_duration);
        out["total_words"] = total_words;
        out["total_chars"] = total_chars;
        out["avg_duration"] = real(total_count > 0 ? total_duration / static_cast<double>(total_count) : 0.0);

        json breakdown = json::array();
        // Equal counts list in model-id order so the panel does not reshuffle.
        if (auto models = db.prepare(
                "SELECT model_id, COUNT(*) AS cnt FROM transcriptions WHERE model_id <> '' "
                "GROUP BY model_id ORDER BY cnt DESC, model_id ASC")) {
            for (auto row = models->step(); row && *row; row = models->step()) {
                breakdown.push_back(model_count_row_to_json(*models));
            }
        }
        out["top_model"] = breakdown.empty() ? std::string() : breakdown.front()["model_id"].get<std::string>();
        out["model_breakdown"] = std::move(breakdown);

        out["streak_days"] = query_value_or(
            db, std::int64_t{0}, [](Statement& q) { return q.column_int64(0); }, kStreakQuery, streak_start);

        out["record_day"] = record_date.empty()
                                ? json(nullptr)
                                : json{{"date", record_date}, {"count", record_count}, {"duration", real(record_duration)}};
        out["disk_bytes"] = disk_bytes;
        return out;
    });
}

}  // namespace brimvale::engine::history
