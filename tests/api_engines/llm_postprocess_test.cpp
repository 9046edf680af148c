// LLM post-processing against fakes of a chat-completions server, an Ollama
// server and a closed port on 127.0.0.1, with a scratch history.db for the
// usage rows; the improve flows on the simulated clipboard.

#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/api_engines/llm/llm_improve_flows.hpp"
#include "engine/api_engines/llm/llm_postprocess.hpp"
#include "engine/api_engines/llm/llm_providers.hpp"
#include "engine/api_engines/llm/llm_wiring.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "engine/llm_step/llm_step.hpp"
#include "engine/history/history_db.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "support/history_fakes.hpp"
#include "support/recorded_events.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

namespace brimvale::engine::api_engines::llm {
namespace {

using brimvale::testing::FakeService;
using brimvale::testing::RecordedRequest;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kDictation = "please fix this dictated sentence";

// Takes Json rather than a string so that a null content can be sent too, as the failure table
// does. The token usage is part of the answer either way.
Json chat_answer(const Json& content) {
    return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}}}};
}

// Each test gets a scratch directory with its own history.db, a fake server, and a LocalLlm tied
// to the cancel object that the test can fire. The database is installed behind history_db()
// rather than held by the fixture, so TearDown has to take it out again.
class LlmPostprocess : public brimvale::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // real name is read back from the same string.
        std::string dir = (fs::temp_directory_path() / "bv-llm-pp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        auto opened = history::init_history_db(history::history_db(), history::HistoryDbInit{dir_ / "history.db", {}});
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(server_.listening());
        // The last two entries lead to the fake. The ollama and lmstudio tests set no base URL and
        // reach the server this way.
        set_llm_provider_origins({"", "", "", "", "", server_.origin(), server_.origin()});
    }
    void TearDown() override {
        (void)history::take_history_db();
        // Comes after the database has been taken out, so the directory is not removed under an
        // installed history.db.
        fs::remove_all(dir_);
        ApiFixture::TearDown();
    }

    // "custom" on the fake (chat completions at {origin}/v1).
    void use_custom(const std::string& model = "my-model") {
        set({{"llm_provider", "custom"}, {"llm_base_url", server_.origin() + "/v1/"}, {"llm_model", model}});
    }

    // Sums the requests column instead of counting rows, so requests gathered in one row still
    // count one by one. SUM over no rows is NULL, which COALESCE turns into 0. A failed prepare or
    // step gives -1, which matches none of the expected counts.
    std::int64_t usage_rows() {
        // Declared before the statement, so the statement is destroyed first, while the connection
        // is still locked.
        auto held = history::lock_history_db();
        auto q = held.connection()->prepare("SELECT COALESCE(SUM(requests), 0) FROM llm_usage");
        if (!q || !q->step().value_or(false)) return -1;
        return q->column_int64(0);
    }

    // Keeps the POSTs only: the model list and the loaded-model query are GETs and would upset the
    // counts of chat calls.
    std::vector<RecordedRequest> chat_requests() const {
        std::vector<RecordedRequest> out;
        for (auto& r : server_.requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    // Passes no settings snapshot, so the call reads the settings as they stand at that moment.
    // Retry is off unless a test asks for it, which keeps a failing request to one attempt.
    AppResult<std::string> run(std::string_view text, bool retry = false) {
        return postprocess_with_mode(*clock_, local_llm_, std::nullopt, text, "en", "improve", retry,
                                     &history::history_db());
    }

    fs::path dir_;
    FakeService server_;
    // Has to stay above local_llm_, which is constructed from it; members are built in the order
    // they are declared and destroyed in reverse.
    llm_step::LlmCancel cancel_;
    LocalLlm local_llm_{cancel_};
};

TEST_F(LlmPostprocess, CustomProviderGetsTheTwoMessagesAndItsAnswerIsCleanedAndCounted) {
    // The base URL set here ends in a slash while the fake answers on /v1/chat/completions, so the
    // two parts must be joined without doubling the slash.
    use_custom();
    // A list without the model does not stop "custom".
    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"other"}]})");
    server_.answer("POST", "/v1/chat/completions", 200, chat_answer("<think>x</think>\n\nImproved text.").dump());

    auto answer = run(kDictation);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, "Improved text.");

    const auto posts = chat_requests();
    ASSERT_EQ(posts.size(), 1u);
    const Json body = Json::parse(posts[0].body);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // Searched rather than compared, so the prompt is free to put words around the dictation.
    EXPECT_NE(body["messages"][1]["content"].get<std::string>().find(kDictation), std::string::npos);
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("usage"));
    EXPECT_EQ(body["model"], "my-model");
    EXPECT_EQ(usage_rows(), 1);

    // Counts only: neither the dictation nor the answer at INFO or above.
    for (const auto& r : log_.records()) {
        // Lines below Info are skipped, so this check makes no promise about the texts at debug
        // level.
        if (r.level < log::Level::Info) continue;
        EXPECT_EQ(r.message.find(kDictation), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("Improved text"), std::string::npos) << r.message;
    }

    // A blank text is answered as it is, with no request.
    EXPECT_EQ(run(" \n  \n").value_or("failed"), " \n  \n");
    EXPECT_EQ(chat_requests().size(), 1u);
}

// A dictation's LLM call reads the settings the dictation started with: a
// provider, model or mode prompt changed meanwhile waits for the next one.
TEST_F(LlmPostprocess, TheDictationsOwnSettingsChooseModelAndPrompt) {
    use_custom("model-at-start");
    set({{"llm_modes", Json::array({Json{{"id", "improve"}, {"prompt", "PROMPT AT START"}}})}});
    // Has to be taken between the two rounds of settings. The later round changes the model, the
    // prompt and the base URL; port 1 makes a call that reads the live settings fail outright, so
    // it cannot pass by reaching the fake.
    const SettingsSnapshot at_start = SettingsSnapshot::current();
    use_custom("model-changed-later");
    set({{"llm_base_url", "http://127.0.0.1:1/v1"},
         {"llm_modes", Json::array({Json{{"id", "improve"}, {"prompt", "PROMPT CHANGED LATER"}}})}});
    server_.answer("POST", "/v1/chat/completions", 200, chat_answer("Improved text.").dump());

    // The switch is turned on in the copy that the dictation carries; the live settings are left
    // alone.
    Json started_with = at_start.values();
    started_with["llm_auto_postprocess"] = true;
    const dictation_value::Dictation dictation{.config = SettingsSnapshot(started_with)};
    const auto processor = make_llm_postprocessor(history::history_db(), clock_, local_llm_);
    brimvale::test::RecordedEvents ignored;
    // Goes through the pipeline step and the wired post-processor, because run() has no way to
    // hand over a snapshot.
    const auto result = llm_step::run_llm_step({*processor, cancel_, ignored}, dictation, kDictation, "en");
    EXPECT_EQ(result.text, "Improved text.");
    EXPECT_EQ(result.llm_model, "model-at-start");

    const auto posts = chat_requests();
    ASSERT_EQ(posts.size(), 1u);
    const Json body = Json::parse(posts[0].body);
    EXPECT_EQ(body["model"], "model-at-start");
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("PROMPT AT START"), std::string::npos);

    // Without a snapshot the call reads the settings of now (the closed port).
    EXPECT_FALSE(run(kDictation));
}

TEST_F(LlmPostprocess, OllamaModelMustBeListedIgnoringCase) {
    set({{"llm_provider", "ollama"}, {"llm_model", "llama3"}});
    server_.answer("POST", "/v1/chat/completions", 200, chat_answer("Fixed sentence.").dump());

    // The wanted name stands under "name" instead of "id", and a bare number follows. The refusal
    // shows that such an entry does not count as a listed model and that the number does not break
    // the reading of the list.
    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"mistral"},{"name":"llama3"},7]})");
    auto refused = run(kDictation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Engine error: LLM model 'llama3' is not available on 'ollama'. Pick an installed model in Settings → "
              "LLM.");
    // The list is checked before the chat call, so a refused model costs no request.
    EXPECT_TRUE(chat_requests().empty());

    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"Llama3"}]})");
    EXPECT_EQ(run(kDictation).value_or("failed"), "Fixed sentence.");

    // A server that does not offer the list lets the request go.
    server_.answer("GET", "/v1/models", 404, "no list", "text/plain");
    EXPECT_EQ(run(kDictation).value_or("failed"), "Fixed sentence.");
}

TEST_F(LlmPostprocess, LoadedStrategyTakesTheServersLoadedModelWithoutCheckingIt) {
    // LM Studio without any key, the model setting empty.
    set({{"llm_provider", "lmstudio"}, {"llm_model", ""}, {"llm_model_strategy", "loaded"}});
    // The idle model comes first, so taking the first entry instead of looking at the state would
    // pick the wrong one.
    server_.answer("GET", "/api/v0/models", 200,
                   R"({"data":[{"id":"idle-one","state":"not-loaded"},{"id":"qwen-7b","state":"loaded"}]})");
    server_.answer("POST", "/v1/chat/completions", 200, chat_answer("Fixed sentence.").dump());
    EXPECT_EQ(run(kDictation).value_or("failed"), "Fixed sentence.");
    ASSERT_EQ(chat_requests().size(), 1u);
    EXPECT_EQ(Json::parse(chat_requests()[0].body)["model"], "qwen-7b");
    EXPECT_FALSE(chat_requests()[0].has_header("Authorization"));
    for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/v1/models") << "no model check";

    // Nothing loaded: the configured model, which goes through the check.
    set({{"llm_model", "mistral"}});
    // The strategy is still "loaded", but an empty list gives it nothing to take. The call falls
    // back to "mistral", which the list on the next line does not hold, so it is refused.
    server_.answer("GET", "/api/v0/models", 200, R"({"data":[]})");
    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"other"}]})");
    auto refused = run(kDictation);
    ASSERT_FALSE(refused);
    // message() is the bare text; display(), used in the ollama test, puts "Engine error: " in
    // front of it.
    EXPECT_EQ(refused.error().message(),
              "LLM model 'mistral' is not available on 'lmstudio'. Pick an installed model in Settings → LLM.");
}

TEST_F(LlmPostprocess, FailuresAreEngineErrorsWithTheirTexts) {
    // A port nobody listens on any more.
    auto closed = std::make_unique<FakeService>();
    // Copied before the reset, because the service that reports it is gone afterwards. Its port
    // was open a moment ago and now refuses connections.
    const std::string closed_origin = closed->origin();
    closed.reset();

    // The settings are laid over those of use_custom(), so an empty list means the custom provider
    // on the fake. Status and body matter only in the cases that get as far as the chat request.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> settings;
        int status;
        std::string body;
        // Matched as a prefix, so the "not JSON" case can leave out the parser's own words, which
        // follow the colon.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"custom without a base URL", {{"llm_provider", "custom"}, {"llm_base_url", ""}}, 200, "",
         "Engine error: LLM base URL is not configured for the custom provider."},
        {"hosted without a key", {{"llm_provider", "openai"}, {"llm_model", "gpt-4o"}}, 200, "",
         "API auth error: LLM API key is not configured. Set it in Settings → LLM."},
        {"no model", {{"llm_provider", "ollama"}, {"llm_model", "  "}}, 200, "",
         "Engine error: LLM model is not configured. Set it in Settings → LLM."},
        {"server not running",
         {{"llm_provider", "custom"}, {"llm_base_url", closed_origin + "/v1"}, {"llm_model", "m"}},
         200,
         "",
         "Engine error: LLM service unreachable (could not connect to '" + closed_origin +
             "/v1'). Is the provider running?"},
        {"content null", {}, 200, chat_answer(nullptr).dump(),
         "Engine error: LLM response contained no text content"},
        {"not JSON", {}, 200, "<html>", "Engine error: Failed to parse LLM response: "},
        {"503 without retry", {}, 503, "overloaded, try later",
         "Engine error: LLM API error (HTTP 503 Service Unavailable): overloaded, try later"},
    };
    for (const auto& c : cases) {
        // Comes before use_custom(), so a setting that one case changes and use_custom() does not
        // set again cannot reach the next case.
        settings_cache::reset_for_testing();
        use_custom();
        set(c.settings);
        server_.answer("POST", "/v1/chat/completions", c.status, c.body);
        // The server is shared by all cases and keeps its requests, so the count is compared with
        // this starting value.
        const auto before = chat_requests().size();
        auto answer = run(kDictation);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_THAT(answer.error().display(), ::testing::StartsWith(c.error)) << c.name;
        if (c.status == 503) {
            EXPECT_EQ(chat_requests().size(), before + 1) << "one attempt with retry off";
        }
    }
    // Covers the null content case too: its body does carry token usage, yet an answer without
    // text is not counted.
    EXPECT_EQ(usage_rows(), 0);

    // With retries the 503 is tried three times.
    const auto before = chat_requests().size();
    // Relies on the settings and the 503 answer that the last case left in place, so that case has
    // to stay at the end of the table.
    EXPECT_FALSE(run(kDictation, true));
    EXPECT_EQ(chat_requests().size(), before + kLlmRetryAttempts);
}

// Each of the LLM module's entries that the wiring builds waits between its
// attempts on the retry clock it was handed, never on another: the
// re-refinement, the dictation's post-processor and the improve flows' text.
TEST_F(LlmPostprocess, EachEntryRetriesOnTheClockItWasHanded) {
    use_custom();
    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"my-model"}]})");
    server_.answer("POST", "/v1/chat/completions", 503, "overloaded");
    using Entry = std::function<AppResult<std::string>(RequiredShared<http::RetryClock>)>;
    // The three entries have different signatures, so each is wrapped to take only the clock and
    // give back a result.
    const std::vector<std::pair<const char*, Entry>> entries = {
        {"re-refinement",
         [this](RequiredShared<http::RetryClock> clock) {
             return make_postprocess_with_mode(history::history_db(), std::move(clock), local_llm_)(
                 kDictation, "improve", true, false);
         }},
        {"post-processor",
         [this](RequiredShared<http::RetryClock> clock) {
             // This entry answers through a callback, so a promise carries the result out. Waiting
             // on it also keeps the promise in scope until the answer has come.
             std::promise<llm_step::LlmResult> answer;
             make_llm_postprocessor(history::history_db(), std::move(clock), local_llm_)
                 ->postprocess_text({kDictation, "en", std::nullopt, true},
                                    [&answer](llm_step::LlmResult r) { answer.set_value(std::move(r)); });
             return answer.get_future().get();
         }},
        {"improve text",
         [this](RequiredShared<http::RetryClock> clock) {
             return default_improve_text(history::history_db(), std::move(clock), local_llm_)(kDictation, "en");
         }},
    };
    for (const auto& [name, entry] : entries) {
        SCOPED_TRACE(name);
        // A new clock for each entry, so its waits are not mixed with those of the one before.
        auto handed = std::make_shared<brimvale::testing::RecordingRetryClock>();
        EXPECT_FALSE(entry(handed));
        // Waits fall between attempts, so three attempts make two of them. An entry that waited on
        // some other clock would leave this one at zero.
        EXPECT_EQ(handed->sleeps().size(), kLlmRetryAttempts - 1);
    }
}

TEST_F(LlmPostprocess, ACancelDuringTheRequestLeavesNoResultAndNoUsage) {
    use_custom();
    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"my-model"}]})");
    // Tells the test that the request has reached the server, so that the cancel falls in the
    // middle of it.
    std::promise<void> arrived;
    // The server's thread may still be waking from the wait when this test
    // ends, so what it waits on is shared with it rather than on this stack.
    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        bool let_go = false;
    };
    auto gate = std::make_shared<Gate>();
    // The handler reports its arrival and then holds the answer back until the gate opens. A
    // promise can be set only once, so the test depends on a single chat request reaching this
    // handler.
    server_.on("POST", "/v1/chat/completions", [&arrived, gate](const RecordedRequest&, httplib::Response& res) {
        arrived.set_value();
        std::unique_lock hold(gate->lock);
        // The predicate covers both a spurious wakeup and a gate that was opened before the wait
        // began.
        gate->cv.wait(hold, [&] { return gate->let_go; });
        res.set_content(chat_answer("Improved text.").dump(), "application/json");
    });

    // The post-processor of the pipeline, watched: its own answer arrives
    // after the step stopped waiting, once the abandoned work has ended.
    struct Watched final : llm_step::LlmPostProcessor {
        explicit Watched(std::shared_ptr<llm_step::LlmPostProcessor> processor) : inner(std::move(processor)) {}
        std::shared_ptr<llm_step::LlmPostProcessor> inner;
        std::promise<llm_step::LlmResult> late;
        void postprocess_text(llm_step::LlmRequest request, llm_step::LlmDone done) override {
            // The result is copied into late before it is moved on to done; in the other order
            // late could receive a moved-from value. The callback uses this object, so the test
            // must not end before late has been set.
            inner->postprocess_text(std::move(request), [this, done](llm_step::LlmResult r) {
                late.set_value(r);
                done(std::move(r));
            });
        }
    } processor(make_llm_postprocessor(history::history_db(), clock_, local_llm_));
    auto late = processor.late.get_future();

    brimvale::test::RecordedEvents events;
    Json now = SettingsSnapshot::current().values();
    now["llm_auto_postprocess"] = true;
    now["llm_provider"] = "custom";
    const dictation_value::Dictation dictation{.config = SettingsSnapshot(now)};
    // run_llm_step does not return until it has a result or is cancelled, so it runs on a thread
    // of its own while this one fires the cancel.
    auto step = std::async(std::launch::async,
                           [&] { return llm_step::run_llm_step({processor, cancel_, events}, dictation, kDictation, "en"); });
    // Without this wait the cancel could come before any request was under way, and the test would
    // no longer cover an interrupted one.
    arrived.get_future().wait();
    (void)cancel_.cancel_postprocess();
    const auto result = step.get();
    // A cancelled step hands back the dictation as it was spoken, so there is no separate raw text
    // to keep.
    EXPECT_EQ(result.text, kDictation);
    EXPECT_FALSE(result.raw_text);

    // Waits with the gate still shut, so the work must end through the cancel and not through the
    // server's answer. Opening the gate first would let the answer arrive and possibly be counted.
    const auto abandoned = late.get();
    {
        std::lock_guard hold(gate->lock);
        // Set under the lock, so the handler cannot read the old value and then miss the notify
        // just before it goes to sleep.
        gate->let_go = true;
    }
    // Done before the ASSERT below, which leaves the test when it fails and would otherwise keep
    // the server's thread waiting.
    gate->cv.notify_all();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().message(), kLlmPostprocessStopped);
    EXPECT_EQ(usage_rows(), 0);
    std::vector<std::string> seen;
    for (const auto& e : events.all()) seen.push_back(e.name + e.payload.dump());
    // One true and one false: the cancel still closes the pair, and the late answer adds no
    // further event.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(bv:llm_processing{"active":true})",
                                              R"(bv:llm_processing{"active":false})"}));
}

// The improve flows around a scripted LLM on the simulated clipboard.
class ImproveFlows : public brimvale::testing::ApiFixture {
protected:
    std::vector<std::string> events;
    // Stores the name and the payload's JSON as one string, so order and content are checked in a
    // single comparison.
    llm_step::EventEmitter emit = [this](const std::string& e, const Json& p) { events.push_back(e + p.dump()); };
    std::vector<std::string> asked;
    // Builds the scripted LLM: it notes each call as "text|language" and gives the same result
    // each time. With asked, a test can tell an LLM that was not called from one that failed.
    ImproveText answer_with(AppResult<std::string> result) {
        return [this, result](const std::string& text, const std::string& language) {
            asked.push_back(text + "|" + language);
            return result;
        };
    }
    // The flows write through the current platform's clipboard while the tests fill and read it
    // through sim_, so both have to lead to the same one.
    platform::Clipboard& clipboard() { return *platform::current_platform().clipboard; }
};

TEST_F(ImproveFlows, ClipboardWithoutUsableTextAnswersFalseSilently) {
    // The third text starts with a NUL, and the cut at the first NUL leaves nothing of it. Its
    // length is given because the constructor would otherwise stop at that NUL and build an empty
    // string.
    for (const std::string& held : {std::string(""), std::string("  \n\t "), std::string("\0abc", 4)}) {
        sim_->clipboard->set_external(held);
        EXPECT_FALSE(improve_clipboard_flow(clipboard(), answer_with(std::string("x")), emit));
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(improvable_clipboard_text(std::string("ab\0cd", 5)), "ab");
    // A byte that is not valid UTF-8 becomes U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(improvable_clipboard_text("a\xff"), "a\xef\xbf\xbd");
}

TEST_F(ImproveFlows, ResultGoesOnTheClipboardAndFailuresAreAnnounced) {
    sim_->clipboard->set_external("make this better");
    EXPECT_TRUE(improve_clipboard_flow(clipboard(), answer_with(std::string(" Better. ")), emit));
    // The blanks around the answer survive, so the flow copies the text as it got it and does not
    // trim.
    EXPECT_EQ(sim_->clipboard->current_text(), " Better. ");
    // Nothing follows the bar, as the clipboard flow passes no language on.
    EXPECT_EQ(asked, (std::vector<std::string>{"make this better|"}));
    EXPECT_EQ(events, (std::vector<std::string>{R"(bv:llm_processing{"active":true})",
                                                R"(bv:llm_processing{"active":false})"}));

    events.clear();
    // An answer of blanks counts as a failure even though the LLM reported success, and the
    // earlier text stays on the clipboard.
    EXPECT_FALSE(improve_text_and_copy("text", clipboard(), answer_with(std::string("  ")), emit));
    EXPECT_EQ(sim_->clipboard->current_text(), " Better. ");

    events.clear();
    EXPECT_FALSE(improve_text_and_copy("text", clipboard(),
                                       answer_with(tl::unexpected(AppError::api_auth("no key"))), emit));
    // The error comes after processing has been switched off, and it carries the display text with
    // its prefix.
    EXPECT_EQ(events, (std::vector<std::string>{R"(bv:llm_processing{"active":true})",
                                                R"(bv:llm_processing{"active":false})",
                                                R"(bv:llm_error{"code":"service","error":"API auth error: no key"})"}));
    EXPECT_EQ(sim_->clipboard->current_text(), " Better. ");
}

}  // namespace
}  // namespace brimvale::engine::api_engines::llm
