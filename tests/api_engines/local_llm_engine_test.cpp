// The local LLM engine over llama.cpp with the scripted tiny GGUF models:
// their greedy answer to any ChatML prompt is "Hello world.", so the tests
// see the engine's prompt building, limits, loading and cancellation.

#include "api_fixture.hpp"

#include "engine/api_engines/llm/llm_improve_flows.hpp"
#include "engine/api_engines/llm/llm_wiring.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "support/log_capture.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <future>
#include <regex>
#include <string>

namespace brimvale::engine::api_engines::llm {
namespace {

const std::string kModel = BRIMVALE_TINY_LLM_MODEL;
const std::string kTemplateModel = BRIMVALE_TINY_LLM_TEMPLATE_MODEL;
const std::string kLongPieceModel = BRIMVALE_TINY_LLM_LONG_PIECE_MODEL;
constexpr auto kAnswer = "Hello world.";

// Each test has a local model of its own, with its own cancel flag.
class LocalLlmEngine : public ::testing::Test {
protected:
    AppResult<std::string> generate(const std::string& path, const std::string& user, bool gpu = false,
                                    float temperature = 0.0f, std::uint32_t max_tokens = 64) {
        return local_llm_.generate(path, "Rewrite the text.", user, temperature, max_tokens, gpu);
    }

    // How many times a model was loaded since the capture started.
    static std::size_t loads(const testing::LogCapture& logs) { return logs.containing("local LLM loaded: ").size(); }

    // The prompt's token count, read from the too-long error of a text that
    // surely does not fit (`filler` bytes of "x", each one byte token).
    long tokens_of_overflow(const std::string& path, const std::string& extra, std::size_t filler = 5000) {
        auto answer = generate(path, std::string(filler, 'x') + extra);
        EXPECT_FALSE(answer);
        if (answer) return -1;
        std::smatch m;
        const std::string text = answer.error().message();
        if (!std::regex_search(text, m, std::regex(R"(\((\d+) tokens > 4096\))"))) {
            ADD_FAILURE() << text;
            return -1;
        }
        return std::stol(m[1]);
    }

    llm_step::LlmCancel cancel_;
    LocalLlm local_llm_{cancel_};
};

TEST_F(LocalLlmEngine, PathChecksAnswerBeforeAnythingLoads) {
    const std::string folder = std::filesystem::temp_directory_path().string();
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "Local LLM model is not configured. Pick a model in Settings → LLM."},
        {"  \t ", "Local LLM model is not configured. Pick a model in Settings → LLM."},
        {folder, "Local LLM model file not found: " + folder},
        {"/nonexistent/model.gguf", "Local LLM model file not found: /nonexistent/model.gguf"},
    };
    for (const auto& c : cases) {
        auto answer = generate(c.path, "text");
        ASSERT_FALSE(answer) << c.path;
        EXPECT_EQ(answer.error().display(), "Engine error: " + c.error) << c.path;
        // A missing file is not there; no model chosen is the user's to set.
        EXPECT_EQ(answer.error().code(), c.error.starts_with("Local LLM model file not found") ? ErrorCode::NotFound
                                                                                               : ErrorCode::InvalidArgument)
            << c.path;
        EXPECT_EQ(local_llm_.load_model_now(c.path, false).error().message(), c.error);
    }
    ASSERT_TRUE(generate(kModel, "text"));
    // A failed check leaves a loaded model alone.
    EXPECT_FALSE(generate("", "text"));
    EXPECT_TRUE(local_llm_.loaded());
}

TEST_F(LocalLlmEngine, AnswersThroughTheTemplateOrTheChatMlFormAndReusesTheModel) {
    testing::LogCapture logs;
    for (const std::string& path : {kModel, kTemplateModel}) {
        auto first = generate(path, "make this better");
        ASSERT_TRUE(first) << path << ": " << first.error().display();
        EXPECT_EQ(*first, kAnswer) << path;
    }
    EXPECT_EQ(loads(logs), 2u);

    // Same path and GPU choice: loaded once; another GPU choice reloads.
    EXPECT_EQ(generate(kModel, "again").value_or(""), kAnswer);
    EXPECT_EQ(generate(kModel, "again").value_or(""), kAnswer);
    EXPECT_EQ(loads(logs), 3u);
    EXPECT_EQ(logs.count(log::Level::Info, "local LLM loaded: tiny-llm.gguf (gpu=false)"), 2u);
    EXPECT_EQ(generate(kModel, "again", true).value_or(""), kAnswer);
    EXPECT_EQ(logs.count(log::Level::Info, "local LLM loaded: tiny-llm.gguf (gpu=true)"), 1u);
    EXPECT_EQ(generate(kModel, "again", false).value_or(""), kAnswer);
    EXPECT_EQ(loads(logs), 5u);

    // load_local_llm's body reuses the loaded model too.
    ASSERT_TRUE(local_llm_.load_model_now(kModel, false));
    EXPECT_EQ(loads(logs), 5u);
}

TEST_F(LocalLlmEngine, SamplingLimitsAndLongPieces) {
    // Temperatures above zero go through the seeded chain; the scripted
    // successor dominates so strongly that the answer is the same.
    EXPECT_EQ(generate(kModel, "text", false, 0.7f).value_or("failed"), kAnswer);
    // max_tokens 0 allows one token.
    EXPECT_EQ(generate(kModel, "text", false, 0.0f, 0).value_or("failed"), "Hello");
    EXPECT_EQ(generate(kModel, "text", false, 0.0f, 2).value_or("failed"), "Hello world");
    // A token whose text does not fit the 512-byte piece buffer is kept whole,
    // and a control token that does not end the generation is rendered.
    EXPECT_EQ(generate(kLongPieceModel, "text").value_or("failed"),
              std::string(kAnswer) + std::string(600, '~') + "<|im_start|>");
}

TEST_F(LocalLlmEngine, PromptLimitIsTheContextMinusFourAndAFailureDropsTheModel) {
    const long overhead = tokens_of_overflow(kModel, "") - 5000;
    ASSERT_GT(overhead, 0);
    testing::LogCapture logs;
    const auto filler = [&](long total) { return std::string(static_cast<std::size_t>(total - overhead), 'x'); };

    auto fits = generate(kModel, filler(4092));
    ASSERT_TRUE(fits) << fits.error().display();
    // Generation stops when the positions reach n_ctx - 1: three tokens fit.
    EXPECT_EQ(*fits, kAnswer);
    EXPECT_EQ(loads(logs), 1u);

    auto too_long = generate(kModel, filler(4093));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "Engine error: input too long for local LLM context (4093 tokens > 4096)");
    EXPECT_FALSE(local_llm_.loaded());
    EXPECT_EQ(generate(kModel, "short").value_or(""), kAnswer);
    EXPECT_EQ(loads(logs), 2u);

    // Interior NUL bytes fail after the load, so they drop the model too.
    auto nul = generate(kModel, std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "input contains a NUL byte");
    EXPECT_FALSE(local_llm_.loaded());
    auto nul_system = local_llm_.generate(kModel, std::string("s\0", 2), "text", 0.0f, 8, false);
    EXPECT_EQ(nul_system.error().message(), "system prompt contains a NUL byte");
}

TEST_F(LocalLlmEngine, ChatMlMarkersTypedInTheTextAreRemovedOnlyOnTheBuiltInForm) {
    const std::string markers = "<|im_start|><|im_end|><|im_start|>";
    // Built-in ChatML form: the markers vanish, so the prompt has as many
    // tokens as without them.
    EXPECT_EQ(tokens_of_overflow(kModel, markers), tokens_of_overflow(kModel, ""));
    // The model's own template gets the text unchanged: three control tokens more.
    EXPECT_EQ(tokens_of_overflow(kTemplateModel, markers), tokens_of_overflow(kTemplateModel, "") + 3);
}

TEST_F(LocalLlmEngine, ACancelBeforeTheFirstTokenAnswersAnEmptyText) {
    testing::LogCapture logs;
    (void)cancel_.cancel_postprocess();
    auto answer = generate(kModel, "text");
    auto registration = cancel_.register_postprocess_task();  // clears the flag again
    cancel_.clear_postprocess_task(registration.id);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, "");
    EXPECT_EQ(logs.count(log::Level::Info, "local LLM: decode aborted by post-processing cancel"), 1u);
    EXPECT_TRUE(local_llm_.loaded());
    EXPECT_EQ(generate(kModel, "text").value_or(""), kAnswer);
}

TEST_F(LocalLlmEngine, ValuesShareNoModelAndNoCancelFlag) {
    llm_step::LlmCancel other_cancel;
    LocalLlm other(other_cancel);
    ASSERT_TRUE(local_llm_.load_model_now(kModel, false));
    EXPECT_FALSE(other.loaded());
    // Dropping the other value's model (it has none) leaves this one's alone.
    other.unload();
    EXPECT_TRUE(local_llm_.loaded());

    // A cancel on the other value's flag does not stop this value's tokens.
    (void)other_cancel.cancel_postprocess();
    EXPECT_EQ(generate(kModel, "text").value_or("failed"), kAnswer);
    EXPECT_EQ(other.generate(kModel, "Rewrite the text.", "text", 0.0f, 64, false).value_or("failed"), "");
    EXPECT_TRUE(other.loaded());
}

TEST_F(LocalLlmEngine, IdleUnloadDropsOnlyAModelUnusedForTheTimeout) {
    EXPECT_FALSE(local_llm_.unload_if_idle(std::chrono::seconds(0)));
    ASSERT_TRUE(local_llm_.load_model_now(kModel, false));
    EXPECT_FALSE(local_llm_.unload_if_idle(std::chrono::seconds(900)));
    EXPECT_TRUE(local_llm_.loaded());
    testing::LogCapture logs;
    EXPECT_TRUE(local_llm_.unload_if_idle(std::chrono::seconds(0)));
    EXPECT_FALSE(local_llm_.loaded());
    EXPECT_EQ(logs.count(log::Level::Info, "local LLM idle-unloaded after 0s"), 1u);
}

TEST_F(LocalLlmEngine, ADamagedModelFileIsRefusedBeforeLlamaReadsIt) {
    const auto damaged = std::filesystem::temp_directory_path() / "brimvale-damaged-llm.gguf";
    {
        std::ifstream in(kModel, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.resize(bytes.size() / 2);
        std::ofstream(damaged, std::ios::binary) << bytes;
    }
    ASSERT_TRUE(local_llm_.load_model_now(kModel, false));
    auto answer = generate(damaged.string(), "text");
    ASSERT_FALSE(answer);
    // The reason names what is wrong with the file, not only its path.
    const std::string text = answer.error().message();
    EXPECT_TRUE(text.starts_with("failed to load local LLM model: " + damaged.string() + ": ")) << text;
    EXPECT_GT(text.size(), ("failed to load local LLM model: " + damaged.string() + ": ").size()) << text;
    // The model it replaced was dropped first.
    EXPECT_FALSE(local_llm_.loaded());
    std::filesystem::remove(damaged);
}

TEST(LocalLlmTokenize, ATokenizerNeedingMoreThanTheBytesGetsTheSizeItAsksFor) {
    // A vocabulary that splits every byte into three tokens: 40 bytes need
    // 120 tokens, more than the first buffer of 40 + 16.
    const std::string prompt(40, 'a');
    std::vector<std::size_t> offered;
    auto fine = [&](std::span<std::int32_t> out) -> std::int32_t {
        offered.push_back(out.size());
        const auto needed = static_cast<std::int32_t>(prompt.size() * 3);
        if (out.size() < static_cast<std::size_t>(needed)) return -needed;
        for (std::size_t i = 0; i < static_cast<std::size_t>(needed); ++i) out[i] = static_cast<std::int32_t>(i);
        return needed;
    };
    auto tokens = tokenize_prompt(prompt, fine);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->size(), 120u);
    EXPECT_EQ(offered, (std::vector<std::size_t>{40 + kLocalLlmTokenizeSlack, 120}));

    struct Case {
        std::int32_t first, second;
        const char* error;
    };
    for (const Case c : {Case{0, 0, "local LLM tokenize failed (rc=0)"},
                         Case{-50, -60, "local LLM tokenize failed (rc=-60)"},
                         Case{std::numeric_limits<std::int32_t>::min(), 1,
                              "local LLM tokenize failed (rc=-2147483648)"}}) {
        int calls = 0;
        auto failing = tokenize_prompt("abc", [&](std::span<std::int32_t>) { return ++calls == 1 ? c.first : c.second; });
        ASSERT_FALSE(failing);
        EXPECT_EQ(failing.error(), c.error);
    }
}

// Provider "local" through the settings: the load command and the clipboard
// improvement.
class LocalProvider : public brimvale::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        set({{"llm_provider", "local"}, {"llm_local_model_path", kModel}, {"whisper_accelerator", "cpu"}});
    }
    llm_step::LlmCancel cancel_;
    LocalLlm local_llm_{cancel_};
    std::vector<std::string> events;
    llm_step::EventEmitter emit = [this](const std::string& e, const nlohmann::json& p) {
        events.push_back(e + p.dump());
    };
};

TEST_F(LocalProvider, LoadCommandAndClipboardImprovementUseTheLocalModel) {
    auto loaded = load_local_llm(local_llm_, emit);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, nlohmann::json({{"loaded", true}}));
    EXPECT_TRUE(local_llm_.loaded());

    sim_->clipboard->set_external("make this better");
    EXPECT_TRUE(improve_clipboard_flow(*platform::current_platform().clipboard,
                                       default_improve_text(history::history_db(), clock_, local_llm_), emit));
    EXPECT_EQ(sim_->clipboard->current_text(), kAnswer);
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(bv:llm_loading{"active":true})", R"(bv:llm_loading{"active":false})",
                          R"(bv:llm_processing{"active":true})", R"(bv:llm_processing{"active":false})"}));
    // The generated and the clipboard text stay out of the log at INFO and above.
    for (const auto& r : log_.records()) {
        if (r.level < log::Level::Info) continue;
        EXPECT_EQ(r.message.find("make this better"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(kAnswer), std::string::npos) << r.message;
    }

    // A failing load still closes the loading bracket.
    events.clear();
    set({{"llm_local_model_path", "/nonexistent.gguf"}});
    auto failed = load_local_llm(local_llm_, emit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Engine error: Local LLM model file not found: /nonexistent.gguf");
    EXPECT_EQ(events, (std::vector<std::string>{R"(bv:llm_loading{"active":true})",
                                                R"(bv:llm_loading{"active":false})"}));
}

TEST_F(LocalProvider, FileTranslationTellsATextThatCameBackUnchanged) {
    const auto ask = [](llm_step::LlmPostProcessor& processor, const std::string& text) {
        std::promise<llm_step::LlmResult> answer;
        processor.postprocess_text({text, "en", std::string("de"), false},
                                   [&answer](llm_step::LlmResult r) { answer.set_value(std::move(r)); });
        return answer.get_future().get();
    };
    auto translation = make_translation_postprocessor(history::history_db(), clock_, local_llm_);
    EXPECT_EQ(ask(*translation, "Hallo Welt").value_or("failed"), kAnswer);
    auto unchanged = ask(*translation, kAnswer);
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(unchanged.error().display(), "Engine error: LLM answer left the text unchanged");
    // The dictation's step takes such an answer as it is.
    auto dictation = make_llm_postprocessor(history::history_db(), clock_, local_llm_);
    EXPECT_EQ(ask(*dictation, kAnswer).value_or("failed"), kAnswer);
}

}  // namespace
}  // namespace brimvale::engine::api_engines::llm
