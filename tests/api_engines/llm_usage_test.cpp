/*
 * Covers the accounting of language model use, from reading token counts out of a response body,
 * through pricing them, to storing and reporting them per provider and day. parse_llm_usage and
 * the price estimate are tested as pure functions. The database tests then record through
 * record_llm_usage and read back both by SQL and by get_llm_usage, with the fixture's clock
 * deciding which day a request belongs to. The last fixture registers the commands and calls them
 * through the router, which must reach the same history database.
 */
#include "engine/api_engines/llm/llm_commands.hpp"
#include "engine/llm_modes/llm_prompts.hpp"
#include "engine/api_engines/llm/llm_usage.hpp"
#include "engine/router/router.hpp"
#include "history/history_test_support.hpp"
#include "support/router_fakes.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace brimvale::engine::api_engines::llm {
namespace {

using Json = nlohmann::json;
using history::testing::HistoryDbTest;
using history::testing::local_instant;
using history::testing::LogCapture;
using std::chrono::hours;

TEST(LlmUsageParse, CountsAndCostOfEachProtocol) {
    struct Case {
        const char* body;
        bool anthropic;
        std::optional<double> cost;
        std::uint64_t prompt;
        std::uint64_t completion;
    };
    // The flag picks the field names: input_tokens and output_tokens with it, prompt_tokens and
    // completion_tokens without, and the other set is ignored. A reported cost is read only
    // without the flag and only as a number. Counts that are negative, fractional or text become
    // 0, while the largest 64-bit value must survive unchanged, which a detour through double
    // would not allow. A body that cannot be read gives zeros, not an error.
    const std::vector<Case> cases = {
        {R"({"usage":{"prompt_tokens":1000,"completion_tokens":500,"cost":0.0012}})", false, 0.0012, 1000, 500},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"cost":1}})", false, 1.0, 3, 4},
        {R"({"usage":{"prompt_tokens":3,"cost":"0.5"}})", false, std::nullopt, 3, 0},
        {R"({"usage":{"prompt_tokens":-5,"completion_tokens":1.5}})", false, std::nullopt, 0, 0},
        {R"({"usage":{"prompt_tokens":"10","completion_tokens":null}})", false, std::nullopt, 0, 0},
        {R"({"usage":{"prompt_tokens":18446744073709551615}})", false, std::nullopt, 18446744073709551615ULL, 0},
        {R"({"usage":{"input_tokens":7,"cost":2}})", true, std::nullopt, 7, 0},
        {R"({"usage":{"input_tokens":7,"output_tokens":9,"prompt_tokens":1}})", true, std::nullopt, 7, 9},
        {R"({"usage":{"input_tokens":7}})", false, std::nullopt, 0, 0},
        {R"({"choices":[]})", false, std::nullopt, 0, 0},
        {R"({"usage":[1,2]})", false, std::nullopt, 0, 0},
        {R"(not json)", false, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const LlmUsage usage = parse_llm_usage(c.body, c.anthropic);
        // Compares optionals, so a cost that was not reported differs from a reported cost of 0.
        EXPECT_EQ(usage.cost_usd, c.cost);
        EXPECT_EQ(usage.prompt_tokens, c.prompt);
        EXPECT_EQ(usage.completion_tokens, c.completion);
    }
}

TEST(LlmUsagePrice, FirstMatchingRowOfTheProviderPrices) {
    struct Case {
        const char* provider;
        const char* model;
        std::uint64_t prompt;
        std::uint64_t completion;
        double cost;
    };
    // Prices are per million tokens: 1000 prompt tokens of claude-3-5-haiku at 0.80 cost 0.0008.
    // Row order matters because "gpt-4o-mini-2024" also contains "gpt-4o"; if the general row came
    // first, the cost would be 0.0075 instead of 0.00045. The provider is matched too, so "gpt-4o"
    // under custom or openrouter costs 0, as does an unlisted model like "o3".
    const std::vector<Case> cases = {
        {"openai", "gpt-4o-mini-2024", 1000, 500, 0.00045},
        {"openai", "gpt-4o", 1000, 500, 0.0075},
        {"openai", "gpt-4.1-mini", 1000, 500, 0.00045},
        {"openai", "GPT-4.1", 1000, 500, 0.006},
        {"anthropic", "claude-3-5-haiku", 1000, 0, 0.0008},
        {"anthropic", "claude-sonnet-4", 0, 1000, 0.015},
        {"google", "gemini-2.0-flash", 1'000'000, 0, 0.075},
        {"deepseek", "deepseek-r1", 1000, 1000, 0.00274},
        {"deepseek", "deepseek-chat", 1000, 1000, 0.00137},
        {"openai", "o3", 1000, 500, 0.0},
        {"openrouter", "openai/gpt-4o", 1000, 500, 0.0},
        {"custom", "gpt-4o", 1000, 500, 0.0},
        {"ollama", "llama3", 1000, 500, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model);
        EXPECT_NEAR(estimate_llm_cost(c.provider, c.model, LlmUsage{std::nullopt, c.prompt, c.completion}), c.cost, 1e-12);
    }
}

class LlmUsageTest : public HistoryDbTest {
protected:
    // Passes the fixture's clock, so that moving it with clock.set moves the day under which use
    // is stored.
    void record(const char* provider, const char* model, LlmUsage usage) {
        record_llm_usage(history::history_db(), provider, model, usage, clock.clock());
    }
    // A failure is reported here with its text, and the caller then goes on with a null value.
    Json usage_now() {
        auto answer = get_llm_usage(history::history_db(), clock.clock());
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().display());
        return answer.value_or(Json());
    }
    // The element of `provider` in an answer of get_llm_usage.
    static Json element(const Json& answer, const std::string& provider) {
        for (const auto& e : answer["usage"]) {
            if (e["provider"] == provider) return e;
        }
        // Null stands for a provider without an element.
        return Json();
    }
};

TEST_F(LlmUsageTest, RequestsAddUpPerProviderAndLocalDay) {
    // Two equal requests share one row for provider and day, so its cost is 2 × 0.00045 = 0.0009.
    record("openai", "gpt-4o-mini-2024", {std::nullopt, 1000, 500});
    record("openai", "gpt-4o-mini-2024", {std::nullopt, 1000, 500});
    // The reported 0.0012 is stored as it is; an estimate for openrouter would have been 0.
    record("openrouter", "anthropic/claude", {0.0012, 10, 20});
    // Nothing used, nothing recorded, not even a reported cost.
    record("openai", "gpt-4o", {0.5, 0, 0});
    // Four calls leave two rows: the openai requests are merged and the one without tokens is
    // dropped.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM llm_usage"), 2);
    EXPECT_EQ(query_int("SELECT requests FROM llm_usage WHERE provider = 'openai' AND day = '2026-01-15'"), 2);
    EXPECT_NEAR(query_real("SELECT cost_usd FROM llm_usage WHERE provider = 'openai'"), 0.0009, 1e-12);
    EXPECT_NEAR(query_real("SELECT cost_usd FROM llm_usage WHERE provider = 'openrouter'"), 0.0012, 1e-12);

    // Just after local midnight (+03:00) the day is a new one, though UTC is still on the 15th.
    clock.set(local_instant(2026, 1, 16, 0, 0, 30, hours{3}));
    record("openai", "gpt-4o", {std::nullopt, 1000, 500});
    EXPECT_EQ(query_int("SELECT requests FROM llm_usage WHERE provider = 'openai' AND day = '2026-01-16'"), 1);
    // Last month's use counts in the all-time figures only.
    exec("INSERT INTO llm_usage (provider, day, prompt_tokens, completion_tokens, cost_usd, requests) "
         "VALUES ('anthropic', '2025-12-31', 5, 6, 1.5, 3)");

    const Json answer = usage_now();
    ASSERT_EQ(answer["usage"].size(), 3u);
    std::vector<std::string> order;
    for (const auto& e : answer["usage"]) order.push_back(e["provider"]);
    // The all-time costs behind this order are 1.5, 0.0084 and 0.0012.
    EXPECT_EQ(order, (std::vector<std::string>{"anthropic", "openai", "openrouter"})) << "largest all-time cost first";

    const Json openai = element(answer, "openai");
    // The sums run over both January days: 2 × 1000 + 1000 prompt tokens, and below 0.0009 +
    // 0.0075 = 0.0084 dollars.
    EXPECT_EQ(openai["prompt_tokens"], 3000);
    EXPECT_EQ(openai["completion_tokens"], 1500);
    EXPECT_NEAR(openai["cost_usd"].get<double>(), 0.0084, 1e-12);
    EXPECT_EQ(openai["requests"], 3);
    // Today is the 16th by the moved clock, so just the single gpt-4o request counts.
    EXPECT_EQ(openai["today_prompt_tokens"], 1000);
    EXPECT_EQ(openai["today_completion_tokens"], 500);
    EXPECT_NEAR(openai["today_cost_usd"].get<double>(), 0.0075, 1e-12);
    EXPECT_EQ(openai["today_requests"], 1);
    EXPECT_EQ(openai["month_requests"], 3);
    EXPECT_NEAR(openai["month_cost_usd"].get<double>(), 0.0084, 1e-12);

    const Json openrouter = element(answer, "openrouter");
    EXPECT_EQ(openrouter["today_requests"], 0);
    // The type needs its own check because the JSON library treats 0 and 0.0 as equal.
    EXPECT_TRUE(openrouter["today_cost_usd"].is_number_float());
    EXPECT_EQ(openrouter["today_cost_usd"].get<double>(), 0.0);
    EXPECT_EQ(openrouter["month_prompt_tokens"], 10);

    // A provider last used in an earlier month is still listed, with zeros for today and the month
    // instead of missing keys.
    EXPECT_EQ(element(answer, "anthropic"),
              (Json{{"provider", "anthropic"}, {"prompt_tokens", 5}, {"completion_tokens", 6}, {"cost_usd", 1.5},
                    {"requests", 3}, {"today_prompt_tokens", 0}, {"today_completion_tokens", 0},
                    {"today_cost_usd", 0.0}, {"today_requests", 0}, {"month_prompt_tokens", 0},
                    {"month_completion_tokens", 0}, {"month_cost_usd", 0.0}, {"month_requests", 0}}));

    EXPECT_EQ(reset_llm_usage(history::history_db()).value_or(Json()), (Json{{"success", true}}));
    // After a reset the answer is an empty list, not null or an error.
    EXPECT_EQ(usage_now(), (Json{{"usage", Json::array()}}));
}

TEST_F(LlmUsageTest, FailuresAreLoggedOrAnsweredAndChangeNothing) {
    {
        LogCapture log;
        // Renaming the table makes each statement on it fail inside SQLite while the connection
        // itself stays usable.
        exec("ALTER TABLE llm_usage RENAME TO llm_usage_moved");
        // Recording returns nothing, so a failure must not reach the caller and the warning in the
        // log is its one trace.
        record("openai", "gpt-4o", {std::nullopt, 1, 1});
        EXPECT_TRUE(log.has(log::Level::Warn, "Failed to record LLM usage: record_llm_usage failed: no such table: llm_usage"))
            << log.dump();
    }
    EXPECT_EQ(get_llm_usage(history::history_db(), clock.clock()).error().display(), "Engine error: get_llm_usage prepare: no such table: llm_usage");
    EXPECT_EQ(reset_llm_usage(history::history_db()).error().display(), "Engine error: reset_llm_usage failed: no such table: llm_usage");
    exec("ALTER TABLE llm_usage_moved RENAME TO llm_usage");

    // A delete that fails keeps every row.
    exec("INSERT INTO llm_usage (provider, day, prompt_tokens) VALUES ('x', '2026-01-15', 1)");
    // The trigger fires for each row, so the row inserted above is needed: on an empty table the
    // delete would succeed.
    exec("CREATE TRIGGER boom BEFORE DELETE ON llm_usage BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(reset_llm_usage(history::history_db()).error().display(), "Engine error: reset_llm_usage failed: kept");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM llm_usage"), 1);

    (void)history::take_history_db();
    // A fresh capture, as the first one ended with its block; a warning from before cannot satisfy
    // the check below.
    LogCapture log;
    record("openai", "gpt-4o", {std::nullopt, 1, 1});
    EXPECT_TRUE(log.has(log::Level::Warn, "Failed to record LLM usage: History DB not initialized"));
    // With no database at all the message differs from that of a missing table, and it is the same
    // for reading and resetting.
    EXPECT_EQ(get_llm_usage(history::history_db(), clock.clock()).error().display(), "Engine error: History DB not initialized");
    EXPECT_EQ(reset_llm_usage(history::history_db()).error().display(), "Engine error: History DB not initialized");
}

class LlmCommandsTest : public HistoryDbTest {
protected:
    // The base SetUp must run first, as the handlers are registered with the history database it
    // prepares.
    void SetUp() override {
        HistoryDbTest::SetUp();
        register_llm_commands(handlers_, history::history_db(), std::make_shared<http::SystemRetryClock>(),
                              local_llm_);
    }
    // Turns the router's callback into a return value by waiting on a future, so it works whether
    // the handler answers at once or from another thread. The wait also keeps the captured promise
    // alive until it is set. A handler must answer exactly once: with no answer this blocks, and a
    // second set_value would throw.
    router::EngineResult route(router::EngineCommand command, const Json& params) const {
        std::promise<router::EngineResult> answer;
        router::route_engine_command(brimvale::testing::neutral_router_services(handlers_), command, params,
                                     [&](router::EngineResult r) { answer.set_value(std::move(r)); });
        return answer.get_future().get();
    }

    llm_step::LlmCancel cancel_;
    api_engines::llm::LocalLlm local_llm_{cancel_};
    // Declared last and so destroyed first, before the local_llm_ that was passed along when the
    // handlers were registered.
    router::EngineHandlers handlers_;
};

TEST_F(LlmCommandsTest, CommandsAnswerThroughTheRouter) {
    using router::EngineCommand;
    EXPECT_EQ(route(EngineCommand::GetLlmPrompt, Json{{"mode", "translate"}}).value_or(Json()),
              (Json{{"guard", llm_modes::dictation_filter_preamble("ru")}, {"default_body", ""}}));
    // Written directly, not through a command, so the routed query has to read the same database
    // the test uses.
    record_llm_usage(history::history_db(), "deepseek", "deepseek-chat", {std::nullopt, 10, 10});
    const Json usage = route(EngineCommand::GetLlmUsage, Json::object()).value_or(Json());
    ASSERT_EQ(usage["usage"].size(), 1u);
    EXPECT_EQ(usage["usage"][0]["provider"], "deepseek");
    EXPECT_EQ(route(EngineCommand::ResetLlmUsage, Json::object()).value_or(Json()), (Json{{"success", true}}));
    // Asks the table itself, so the success answer above is not taken at its word.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM llm_usage"), 0);
}

}  // namespace
}  // namespace brimvale::engine::api_engines::llm
