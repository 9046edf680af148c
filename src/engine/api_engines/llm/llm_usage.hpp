#pragma once
// Token and cost accounting of the HTTP LLM requests: one row per provider
// and local day in the history database's `llm_usage` table, costs as the
// provider reported them or estimated from a small price table, and the
// engine commands `get_llm_usage` and `reset_llm_usage`. The local LLM is
// not counted.
// Log target `brimvale_lib::engine::api_engines::llm::usage`.

#include "errors/app_error.hpp"
#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

// What one response reports.
struct LlmUsage {
    std::optional<double> cost_usd;  // the cost the provider reported
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
};

// One row of LLM_PRICE_TABLE: US dollars per million tokens for the models
// of `provider` whose lower-case id contains one of `fragments`.
struct LlmPrice {
    std::string_view provider;
    std::array<std::string_view, 3> fragments;  // unused places are empty
    double input_per_million = 0;
    double output_per_million = 0;
};

// Rows are tried from top to bottom; the first with a matching fragment
// prices the request. Only these providers are ever estimated.
inline constexpr std::array<LlmPrice, 10> LLM_PRICE_TABLE = {{
    {"openai", {"gpt-4o-mini", "4.1-mini", "4o-mini"}, 0.15, 0.6},
    {"openai", {"gpt-4.1"}, 2, 8},
    {"openai", {"gpt-4o"}, 2.5, 10},
    {"anthropic", {"haiku"}, 0.8, 4},
    {"anthropic", {"sonnet"}, 3, 15},
    {"anthropic", {"opus"}, 15, 75},
    {"google", {"flash"}, 0.075, 0.3},
    {"google", {"pro"}, 1.25, 5},
    {"deepseek", {"reasoner", "r1"}, 0.55, 2.19},
    {"deepseek", {"chat", "v3"}, 0.27, 1.1},
}};

// The usage a response body reports: "/usage" with "prompt_tokens",
// "completion_tokens" and a numeric "cost", or for the messages protocol
// "input_tokens" and "output_tokens" and no cost. A count that is not a
// non-negative integer is 0. Never fails.
LlmUsage parse_llm_usage(std::string_view body, bool anthropic);

// The estimated cost of `usage` on `model` of `provider` (0 when no row fits).
double estimate_llm_cost(std::string_view provider, std::string_view model, const LlmUsage& usage);

// Adds one request to today's row of `provider` in `history` (the reported
// cost, else the estimate). Nothing is recorded when both counts are 0.
// Never fails: problems become the warning "Failed to record LLM usage: <why>".
void record_llm_usage(history::HistoryDb& history, std::string_view provider, std::string_view model,
                      const LlmUsage& usage, const history::LocalClock& clock = history::system_local_clock());

// `get_llm_usage` → {"usage": [per provider: all-time, "today_…" and
// "month_…" sums of prompt_tokens, completion_tokens, cost_usd and
// requests]}, the largest all-time cost first. Engine errors: "History DB not
// initialized", "get_llm_usage prepare|query|row: <error>".
AppResult<nlohmann::json> get_llm_usage(history::HistoryDb& history,
                                        const history::LocalClock& clock = history::system_local_clock());

// `reset_llm_usage` → {"success": true} after deleting every row. Engine
// errors: "History DB not initialized", "reset_llm_usage failed: <error>".
AppResult<nlohmann::json> reset_llm_usage(history::HistoryDb& history);

}  // namespace brimvale::engine::api_engines::llm
