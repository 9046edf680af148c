/*
 * Drives rerefine_from_history against a test database and a fake LLM, and checks both the answer
 * it returns and the columns it stores. The fake wraps its input in "refined(...)", so the nesting
 * of a result shows which text the LLM was given. Requests go in as JSON through
 * history_reprocessing(services_), and the fake notes its arguments for later checks. A test sets
 * failure_, or empties the hook in services_, before the call it should affect.
 */
#include "engine/dictation/services.hpp"
#include "engine/history/history_reprocess.hpp"
#include "platform/sim/sim_platform.hpp"
#include "history_entries_fixture.hpp"
#include "settings/settings_cache.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace brimvale::engine::history::testing {
namespace {

using ::brimvale::engine::dictation::history_reprocessing;

// Re-refinement with an LLM that upper-cases its text and remembers calls.
class RerefineTest : public HistoryEntriesTest {
protected:
    struct Call {
        std::string text, mode;
        bool allow_retries, record_usage;
    };
    // The settings cache is reached through free functions, not through the fixture, so it is
    // reset before and after the test; otherwise the overrides of one test could set the mode of
    // the next.
    void SetUp() override {
        HistoryEntriesTest::SetUp();
        settings_cache::reset_for_testing();
        services_.postprocess_with_mode = [this](const std::string& text, const std::string& mode, bool retries,
                                                 bool usage) -> AppResult<std::string> {
            std::lock_guard hold(lock_);
            calls_.push_back({text, mode, retries, usage});
            if (failure_) return tl::unexpected(*failure_);
            return "refined(" + text + ")";
        };
    }
    void TearDown() override {
        settings_cache::reset_for_testing();
        HistoryEntriesTest::TearDown();
    }
    std::vector<Call> calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    // The column name is spliced into the SQL because a bound parameter can only stand for a
    // value, so pass only literals. The row must exist, and NULL comes back as "<null>" to keep it
    // apart from an empty string.
    std::string column(const std::string& name, std::int64_t id) {
        auto held = lock_history_db();
        auto q = held.connection()->prepare("SELECT " + name + " FROM transcriptions WHERE id = ?1");
        EXPECT_TRUE(q && q->bind(1, id) && *q->step());
        return q->is_null(0) ? "<null>" : q->column_text(0);
    }

    // A simulation of this test's own for the services, built before them.
    platform::Platform platform_ =
        *platform::sim::make_sim_platform(nullptr, {.realtime_audio = false, .watch_real_files = false});
    // The LLM module's part of the services: the fake above.
    brimvale::testing::PipelineValues values_;
    // Members are initialised in the order of declaration, so values_ and platform_ have to stay
    // above this one.
    dictation::Services services_ = brimvale::testing::neutral_pipeline_services(
        values_, audio::recorder(), brimvale::testing::neutral_model_backend(), history_db(), platform_);
    std::mutex lock_;
    std::vector<Call> calls_;
    std::optional<AppError> failure_;
    LogCapture logs;
};

TEST_F(RerefineTest, FirstRefinementKeepsTheDictatedTextAndLaterOnesStartFromIt) {
    settings_cache::apply_setting_overrides({{"llm_mode", "formal"}, {"llm_provider", "openai"}, {"llm_model", "gpt"}});
    const auto id = add({.text = "dictated"});

    EXPECT_EQ(*rerefine_from_history(history_reprocessing(services_), {{"id", id}}),
              (Json{{"id", id},
                    {"text", "refined(dictated)"},
                    {"raw_text", "dictated"},
                    {"llm_mode", "formal"},
                    {"llm_provider", "openai"},
                    {"llm_model", "gpt"}}));
    EXPECT_EQ(column("raw_text", id), "dictated");
    // "refined", two brackets and "dictated" make 7 + 2 + 8 = 17 characters.
    EXPECT_TRUE(logs.has(log::Level::Info, "History: re-refined text for id=1 (17 chars)"));

    // The second run reads raw_text; starting from the stored text would give
    // "refined(refined(dictated))". The mode in the request wins over the "formal" setting.
    const auto again = rerefine_from_history(history_reprocessing(services_), {{"id", id}, {"mode", "concise"}});
    EXPECT_EQ((*again)["text"], "refined(dictated)");
    EXPECT_EQ((*again)["llm_mode"], "concise");
    EXPECT_EQ(column("llm_mode", id), "concise");
    EXPECT_EQ(column("raw_text", id), "dictated");

    const auto all = calls();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text, "dictated");
    EXPECT_TRUE(all[0].allow_retries);
    EXPECT_TRUE(all[0].record_usage);
}

TEST_F(RerefineTest, BlankRawTextFallsBackToTheTextAndStaysStored) {
    // Two spaces count as no raw text when the source is chosen, but the column is not NULL, so
    // the run leaves it as it is. The answer reports the text actually used.
    const auto id = add({.text = "current", .raw_text = "  "});
    EXPECT_FALSE(rerefine_from_history(history_reprocessing(services_), {{"id", id}, {"mode", 5}})) << "a mode that is not a string is refused";
    const auto answer = rerefine_from_history(history_reprocessing(services_), {{"id", id}, {"mode", nullptr}});
    EXPECT_EQ((*answer)["raw_text"], "current");
    EXPECT_EQ((*answer)["llm_mode"], "improve");  // no mode: the setting's default
    EXPECT_EQ((*answer)["llm_provider"], "ollama");
    EXPECT_EQ((*answer)["llm_model"], "");
    EXPECT_EQ(column("raw_text", id), "  ");
    // A single "refined(" also shows that the refused call above changed nothing.
    EXPECT_EQ(column("text", id), "refined(current)");
}

TEST_F(RerefineTest, RefusalsAndFailuresLeaveTheEntryAlone) {
    const auto blank = add({.text = " \n"});
    const auto id = add({.text = "keep"});
    EXPECT_EQ(error_text(rerefine_from_history(history_reprocessing(services_), {{"id", blank}})), "Command error: Entry has no text to re-process");
    // 3.0 is a JSON float and "2" a string; both are refused for their type, even though row 2
    // exists.
    EXPECT_EQ(error_text(rerefine_from_history(history_reprocessing(services_), {{"id", 3.0}})), "Command error: Missing 'id' parameter");
    EXPECT_EQ(error_text(rerefine_from_history(history_reprocessing(services_), {{"id", "2"}})), "Command error: Missing 'id' parameter");
    EXPECT_EQ(error_text(rerefine_from_history(history_reprocessing(services_), {{"id", 999}})),
              "Engine error: Entry not found (id=999): Query returned no rows");

    failure_ = AppError::api_auth("Invalid API key for openai");
    const auto failed = rerefine_from_history(history_reprocessing(services_), {{"id", id}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::ApiAuth);
    EXPECT_EQ(failed.error().message(), "Invalid API key for openai");

    // failure_ is still set; the different message shows that an empty hook is answered without
    // reaching the fake.
    services_.postprocess_with_mode = nullptr;
    EXPECT_EQ(error_text(rerefine_from_history(history_reprocessing(services_), {{"id", id}})),
              "Engine error: LLM post-processing is not part of this build");
    // raw_text is still NULL, so the original is not stored ahead of a refinement that then fails.
    EXPECT_EQ(column("text", id), "keep");
    EXPECT_EQ(column("raw_text", id), "<null>");
}

}  // namespace
}  // namespace brimvale::engine::history::testing
