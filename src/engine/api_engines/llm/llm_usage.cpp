/*
 * Keeps running totals of LLM tokens, cost and requests in the history database, one row per
 * provider and local day. A response body is first parsed into token counts and an optional
 * reported cost; recording then fills a missing cost from the price table and adds the request to
 * the day's row. The report sums those rows per provider over all time, today and this month, and
 * the reset deletes them. Recording only logs a failure, while the report and the reset return
 * theirs to the caller.
 */
#include "engine/api_engines/llm/llm_usage.hpp"

#include "engine/history/history_db.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

namespace brimvale::engine::api_engines::llm {
namespace {

using Json = nlohmann::json;

constexpr auto kLog = "brimvale_lib::engine::api_engines::llm::usage";
constexpr double kTokensPerPriceUnit = 1'000'000.0;
// "%Y-%m" is the first seven characters of a "%Y-%m-%d" day.
constexpr std::size_t kMonthPrefixLength = 7;

// One row per provider and day: a new one, or the request added to it.
constexpr std::string_view kRecordUsage = R"sql(
    INSERT INTO llm_usage (provider, day, prompt_tokens, completion_tokens, cost_usd, requests)
    VALUES (?1, ?2, ?3, ?4, ?5, 1)
    ON CONFLICT (provider, day) DO UPDATE SET
        prompt_tokens = prompt_tokens + excluded.prompt_tokens,
        completion_tokens = completion_tokens + excluded.completion_tokens,
        cost_usd = cost_usd + excluded.cost_usd,
        requests = requests + 1
)sql";

// ?1 = today ("%Y-%m-%d"), ?2 = this month ("%Y-%m").
constexpr std::string_view kUsageQuery = R"sql(
    SELECT provider,
           SUM(prompt_tokens), SUM(completion_tokens), SUM(cost_usd), SUM(requests),
           SUM(CASE WHEN day = ?1 THEN prompt_tokens ELSE 0 END),
           SUM(CASE WHEN day = ?1 THEN completion_tokens ELSE 0 END),
           SUM(CASE WHEN day = ?1 THEN cost_usd ELSE 0 END),
           SUM(CASE WHEN day = ?1 THEN requests ELSE 0 END),
           SUM(CASE WHEN substr(day, 1, 7) = ?2 THEN prompt_tokens ELSE 0 END),
           SUM(CASE WHEN substr(day, 1, 7) = ?2 THEN completion_tokens ELSE 0 END),
           SUM(CASE WHEN substr(day, 1, 7) = ?2 THEN cost_usd ELSE 0 END),
           SUM(CASE WHEN substr(day, 1, 7) = ?2 THEN requests ELSE 0 END)
    FROM llm_usage
    GROUP BY provider
    ORDER BY SUM(cost_usd) DESC, provider
)sql";

// The result columns after "provider", in the order of kUsageQuery.
struct UsageColumn {
    const char* member;
    // True reads the column as a double, false as a 64-bit integer.
    bool cost;
};
// Matched to the query by position alone: entry 0 names result column 1, entry 11 column 12. A
// column added, removed or moved in kUsageQuery needs the same change here, or values appear under
// the wrong name.
constexpr std::array<UsageColumn, 12> kUsageColumns = {{
    {"prompt_tokens", false},
    {"completion_tokens", false},
    {"cost_usd", true},
    {"requests", false},
    {"today_prompt_tokens", false},
    {"today_completion_tokens", false},
    {"today_cost_usd", true},
    {"today_requests", false},
    {"month_prompt_tokens", false},
    {"month_completion_tokens", false},
    {"month_cost_usd", true},
    {"month_requests", false},
}};

// A count that is a non-negative JSON integer, else 0.
std::uint64_t token_count(const Json& usage, const char* key) {
    const auto it = usage.find(key);
    if (it == usage.end()) return 0;
    // The JSON parser stores a non-negative integer as unsigned, so parsed counts leave here. A
    // float such as 12.0 is not an integer and counts as 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// SQLite integers are signed: a count beyond their range is stored as the largest one.
std::int64_t stored_count(std::uint64_t count) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Clamping before the cast matters: a count above the signed maximum would otherwise turn
    // negative and lower the day's total.
    return static_cast<std::int64_t>(std::min(count, kMax));
}

// The match is a case-sensitive substring search. The caller lower-cases the model but not the
// fragments, so a table fragment with a capital letter never matches.
bool fragment_matches(const LlmPrice& row, std::string_view model) {
    return std::any_of(row.fragments.begin(), row.fragments.end(), [&](std::string_view f) {
        // An empty fragment is found in every string, so without this test its row would match all
        // models of the provider.
        return !f.empty() && model.find(f) != std::string_view::npos;
    });
}

}  // namespace

LlmUsage parse_llm_usage(std::string_view body, bool anthropic) {
    // With exceptions off, malformed text yields a discarded value. That, a non-object body and a
    // missing "usage" all give an empty result, never an error.
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {};
    const auto usage = parsed.find("usage");
    if (usage == parsed.end() || !usage->is_object()) return {};
    // No cost is read for this protocol; leaving it unset makes the recorder estimate one.
    if (anthropic) return LlmUsage{std::nullopt, token_count(*usage, "input_tokens"), token_count(*usage, "output_tokens")};
    LlmUsage out{std::nullopt, token_count(*usage, "prompt_tokens"), token_count(*usage, "completion_tokens")};
    // A reported cost of 0 is still a value and is kept, whereas a missing or non-numeric one
    // leaves the cost unset.
    if (const auto cost = usage->find("cost"); cost != usage->end() && cost->is_number()) out.cost_usd = cost->get<double>();
    return out;
}

// The first row with the same provider and a matching fragment decides, so a more specific
// fragment must stand before a shorter one it contains. For example, 2000 prompt tokens at 3.0 and
// 500 completion tokens at 15.0 per million give (6000 + 7500) / 1000000 = 0.0135.
double estimate_llm_cost(std::string_view provider, std::string_view model, const LlmUsage& usage) {
    const std::string lower = text::to_lower_ascii(model);
    for (const auto& row : LLM_PRICE_TABLE) {
        if (row.provider != provider || !fragment_matches(row, lower)) continue;
        return (static_cast<double>(usage.prompt_tokens) * row.input_per_million +
                static_cast<double>(usage.completion_tokens) * row.output_per_million) /
               kTokensPerPriceUnit;
    }
    // A model without a price row costs 0, so its tokens and requests are still counted.
    return 0.0;
}

void record_llm_usage(history::HistoryDb& history, std::string_view provider, std::string_view model,
                      const LlmUsage& usage, const history::LocalClock& clock) {
    // Without any tokens no row is written and the request is not counted, even if a cost was
    // reported.
    if (usage.prompt_tokens == 0 && usage.completion_tokens == 0) return;
    // The provider's own figure wins over the price table.
    const double cost = usage.cost_usd.value_or(estimate_llm_cost(provider, model, usage));
    // The day is part of the row's key and follows local time, so a request just after local
    // midnight starts a new row.
    const std::string today = history::local_date(clock, clock.now());
    auto recorded = history::with_history_db(history, [&](history::Connection& db) -> tl::expected<void, std::string> {
        auto statement = db.prepare(kRecordUsage);
        // Starts out as success; each later step runs only while it still is, so the first error
        // is the one reported.
        tl::expected<void, std::string> done;
        if (!statement) done = tl::unexpected(std::move(statement.error()));
        if (done) {
            done = statement->bind_all(provider, today, stored_count(usage.prompt_tokens),
                                       stored_count(usage.completion_tokens), cost);
        }
        // The day's first request inserts a row with requests = 1; a second one for the same
        // provider updates that row to 2 and adds its tokens and cost.
        if (done) done = statement->run();
        if (!done) return tl::unexpected(fmt::format("record_llm_usage failed: {}", done.error()));
        return {};
    });
    // The failure stops here: the caller gets no result, so lost bookkeeping cannot fail the
    // request it belongs to.
    if (!recorded) log::warn(kLog, "Failed to record LLM usage: {}", recorded.error());
}

AppResult<Json> get_llm_usage(history::HistoryDb& history, const history::LocalClock& clock) {
    const std::string today = history::local_date(clock, clock.now());
    // Must have the same length as the substr(day, 1, 7) it is compared with in kUsageQuery, or no
    // row counts towards the month.
    const std::string month = today.substr(0, kMonthPrefixLength);
    auto answer = history::with_history_db(history, [&](history::Connection& db) -> tl::expected<Json, std::string> {
        auto query = db.prepare(kUsageQuery);
        if (!query) return tl::unexpected(fmt::format("get_llm_usage prepare: {}", query.error()));
        if (auto bound = query->bind_all(today, month); !bound) {
            return tl::unexpected(fmt::format("get_llm_usage query: {}", bound.error()));
        }
        // Stays an empty array when nothing is recorded, as grouping an empty table returns no
        // rows.
        Json usage = Json::array();
        auto read = history::for_each_row(*query, "get_llm_usage query", "get_llm_usage row",
                                          [&](const history::Statement& row) -> tl::expected<void, std::string> {
                                              Json element{{"provider", row.column_text(0)}};
                                              // Column 0 is the provider, read above, so the
                                              // counted columns begin at 1.
                                              int column = 1;
                                              for (const auto& c : kUsageColumns) {
                                                  element[c.member] = c.cost ? Json(row.column_double(column))
                                                                             : Json(row.column_int64(column));
                                                  ++column;
                                              }
                                              usage.push_back(std::move(element));
                                              return {};
                                          });
        if (!read) return tl::unexpected(std::move(read.error()));
        return Json{{"usage", std::move(usage)}};
    });
    if (!answer) return tl::unexpected(AppError::engine(std::move(answer.error())));
    return std::move(*answer);
}

AppResult<Json> reset_llm_usage(history::HistoryDb& history) {
    auto done = history::with_history_db(history, [](history::Connection& db) -> tl::expected<void, std::string> {
        // Removes the rows of all providers and days; on an already empty table this still
        // succeeds.
        if (auto deleted = db.exec("DELETE FROM llm_usage"); !deleted) {
            return tl::unexpected(fmt::format("reset_llm_usage failed: {}", deleted.error()));
        }
        return {};
    });
    if (!done) return tl::unexpected(AppError::engine(std::move(done.error())));
    return Json{{"success", true}};
}

}  // namespace brimvale::engine::api_engines::llm
