// The LLM page's provider queries against a fake provider on 127.0.0.1 (it
// stands for OpenRouter, Ollama and OpenAI at once), with a scratch
// history.db to show the test request records no usage.

#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/api_engines/llm/llm_provider_commands.hpp"
#include "engine/api_engines/llm/llm_providers.hpp"
#include "engine/history/history_db.hpp"
#include "support/history_fakes.hpp"

#include <gmock/gmock.h>

#include <future>

#include <cstdlib>
#include <filesystem>

namespace brimvale::engine::api_engines::llm {
namespace {

using brimvale::testing::FakeService;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The smallest chat completion these tests need: one choice and a usage block. The token counts
// are above zero because a request with no tokens is not recorded anyway, and the check for an
// empty llm_usage table would then prove nothing.
Json chat_answer(const std::string& content) {
    return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
                {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}}}};
}

class LlmProviderCommands : public brimvale::testing::ApiFixture {
protected:
    // The base fixture is set up first. If the fake server is not listening, the fatal assertion
    // ends SetUp and GoogleTest skips the test body, so no query runs against the origins set
    // before.
    void SetUp() override {
        ApiFixture::SetUp();
        ASSERT_TRUE(server_.listening());
        const std::string o = server_.origin();
        // The seven origins are the same server, so path and headers are what tell the providers
        // apart in the checks below.
        set_llm_provider_origins({o, o, o, o, o, o, o});
    }

    // Picks the recorded requests for one exact path, in the order the server lists them. The
    // record grows during a test, so tests that count attempts take the size before the call and
    // compare the difference.
    std::vector<brimvale::testing::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<brimvale::testing::RecordedRequest> out;
        for (auto& r : server_.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    FakeService server_;
    // Must stay above local_llm_, whose initializer uses it: members are built in the order of
    // declaration and destroyed in reverse.
    llm_step::LlmCancel cancel_;
    LocalLlm local_llm_{cancel_};
};

TEST(LlmModelMeta, PricesFlagsAndFilters) {
    // Prices arrive in dollars per token, as text or number, and leave as dollars per million
    // tokens: "0.000002" becomes 2.0 and "0.00000015" becomes 0.15. What cannot be read as a
    // price, such as "n/a", becomes null, not zero.
    const Json entries = Json::array({
        Json{{"id", "a/paid"}, {"pricing", {{"prompt", "0.000002"}, {"completion", "0.00000015"}}},
             {"context_length", 8192}},
        Json{{"id", "b/x:free"}, {"pricing", {{"prompt", "0.1"}}}},
        Json{{"id", "b/x:FREE"}},
        Json{{"id", "c/zero"}, {"pricing", {{"prompt", 0}, {"completion", "0"}}}},
        Json{{"id", "c/half"}, {"pricing", {{"prompt", "0"}, {"completion", "n/a"}}}, {"context_length", -1}},
        Json{{"id", "d/r"}, {"supported_parameters", {"tools", "include_reasoning"}}},
        Json{{"id", "deepseek/DeepSeek-R1-Distill"}},
        Json{{"id", "e/plain"}, {"supported_parameters", {"Reasoning"}}, {"context_length", 1.5}},
    });
    struct Expected {
        Json prompt, completion;
        bool free;
        Json context;
        bool reasoning;
    };
    // Row i belongs to entries[i], so both lists must be edited together. Free means the exact
    // suffix ":free", even beside a price, or both prices zero: "b/x:FREE" and the half-priced
    // "c/half" are not free. A context length of -1 or 1.5 becomes null. Reasoning comes from a
    // supported parameter, compared with its case, or from a name like DeepSeek-R1 in mixed case.
    const std::vector<Expected> expected = {
        {2.0, 0.15, false, 8192, false},       {100000.0, nullptr, true, nullptr, false},
        {nullptr, nullptr, false, nullptr, false}, {0.0, 0.0, true, nullptr, false},
        {0.0, nullptr, false, nullptr, false}, {nullptr, nullptr, false, nullptr, true},
        {nullptr, nullptr, false, nullptr, true}, {nullptr, nullptr, false, nullptr, false},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto meta = parse_llm_model_meta(entries[i]);
        // Fatal, because the optional is dereferenced right below.
        ASSERT_TRUE(meta) << i;
        const auto& e = expected[i];
        EXPECT_EQ((*meta)["id"], entries[i]["id"]);
        // Null is tested apart because get<double>() throws on it. The comparison allows a few
        // units in the last place, since scaling a decimal fraction by a million need not be
        // exact.
        if (e.prompt.is_null()) EXPECT_TRUE((*meta)["prompt_price"].is_null()) << i;
        else EXPECT_DOUBLE_EQ((*meta)["prompt_price"].get<double>(), e.prompt.get<double>()) << i;
        if (e.completion.is_null()) EXPECT_TRUE((*meta)["completion_price"].is_null()) << i;
        else EXPECT_DOUBLE_EQ((*meta)["completion_price"].get<double>(), e.completion.get<double>()) << i;
        EXPECT_EQ((*meta)["is_free"], e.free) << i;
        EXPECT_EQ((*meta)["context_length"], e.context) << i;
        EXPECT_EQ((*meta)["is_reasoning"], e.reasoning) << i;
    }
    // An id that is not text, or an entry that is not an object, gives no model at all.
    EXPECT_FALSE(parse_llm_model_meta(Json{{"id", 4}}));
    EXPECT_FALSE(parse_llm_model_meta(Json::array()));

    // An entry is kept unless its modality clearly says that no text comes out: a missing
    // modality, one without an arrow and one that is not text all pass.
    const std::pair<Json, bool> modalities[] = {
        {Json{{"id", "m"}}, true},
        {Json{{"architecture", {{"modality", "text->image"}}}}, false},
        {Json{{"architecture", {{"modality", "text+image->text+image"}}}}, true},
        {Json{{"architecture", {{"modality", "text->image->text"}}}}, true},
        {Json{{"architecture", {{"modality", "image"}}}}, true},
        {Json{{"architecture", {{"modality", 3}}}}, true},
    };
    for (const auto& [entry, kept] : modalities) EXPECT_EQ(model_outputs_text(entry), kept) << entry;

    // Names are matched by fragment and without regard to case, also behind a vendor prefix:
    // "text-Embed-3" and "openai/whisper-1" both go.
    for (const char* dropped : {"text-Embed-3", "openai/whisper-1", "x/voice-tts", "BAAI/bge-m3", "silero-VAD",
                                "my-ocr", "jina-reranker", "x-stt", "openai/clip", "speech-1"})
        EXPECT_FALSE(is_chat_model_name(dropped)) << dropped;
    for (const char* kept : {"gpt-4o", "llama3:latest", "deepseek-r1"}) EXPECT_TRUE(is_chat_model_name(kept)) << kept;
}

TEST(LlmTestOutcome, LoadedMatchAndWarnings) {
    // Case is ignored, and a name without a tag matches a loaded model whatever its tag: "qwen3"
    // finds "qwen3:4b". The colon is the boundary, so neither "qwen" nor the cut tag in "qwen3:4"
    // matches.
    const std::vector<std::string> loaded = {"qwen3:4b", "Llama3:latest"};
    EXPECT_EQ(model_loaded_in("Qwen3:4B", loaded), LoadedCheck::Loaded);
    EXPECT_EQ(model_loaded_in("qwen3", loaded), LoadedCheck::Loaded);
    EXPECT_EQ(model_loaded_in("llama3", loaded), LoadedCheck::Loaded);
    EXPECT_EQ(model_loaded_in("qwen3:4", loaded), LoadedCheck::NotLoaded);
    EXPECT_EQ(model_loaded_in("qwen", loaded), LoadedCheck::NotLoaded);

    struct Case {
        const char* provider;
        LoadedCheck loaded;
        std::int64_t elapsed_ms;
        Json warning;
    };
    // For ollama a model that is not loaded is reported whatever the time taken. Otherwise the
    // local servers warn of "jit" above 5000 ms, with exactly 5000 still quiet. For openai and
    // custom there is no warning even after 9000 ms.
    const Case cases[] = {
        {"ollama", LoadedCheck::NotLoaded, 10, "not_loaded"},  {"ollama", LoadedCheck::NotLoaded, 9000, "not_loaded"},
        {"ollama", LoadedCheck::Loaded, 5000, nullptr},        {"ollama", LoadedCheck::Loaded, 5001, "jit"},
        {"lmstudio", LoadedCheck::Undetermined, 6000, "jit"},  {"lmstudio", LoadedCheck::Undetermined, 100, nullptr},
        {"openai", LoadedCheck::NotLoaded, 9000, nullptr},     {"custom", LoadedCheck::Undetermined, 9000, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test_llm_warning(c.provider, c.loaded, c.elapsed_ms), c.warning) << c.provider << c.elapsed_ms;
}

TEST_F(LlmProviderCommands, ModelListIsFilteredInTheProvidersOrder) {
    set({{"llm_provider", "openrouter"}, {"llm_api_key_openrouter", "or-key"}});
    // Seven elements go in and two come out: one falls to its modality, two to their names, one
    // has no id and one is the bare number 7. The bad elements are skipped without failing the
    // whole list.
    server_.answer("GET", "/api/v1/models", 200,
                   Json{{"data",
                         {Json{{"id", "z/chat"}, {"pricing", {{"prompt", "0.000002"}}}},
                          Json{{"id", "d/img"}, {"architecture", {{"modality", "text->image"}}}},
                          Json{{"id", "e/Text-Embed-3"}}, Json{{"id", "openai/whisper-1"}}, Json{{"noid", 1}}, 7,
                          Json{{"id", "deepseek/deepseek-r1:free"}}}}}
                       .dump());
    const auto answer = list_llm_models_meta(*clock_);
    ASSERT_TRUE(answer) << answer.error().display();
    // Fatal, so that the lookups by index below cannot run past the end of a shorter list.
    ASSERT_EQ((*answer)["models"].size(), 2u);
    EXPECT_EQ((*answer)["models"][0]["id"], "z/chat");
    EXPECT_DOUBLE_EQ((*answer)["models"][0]["prompt_price"].get<double>(), 2.0);
    // Comparing the whole object also pins its set of keys: unknown values are present as null,
    // not left out. With no prices given, free comes from the ":free" suffix and reasoning from
    // the name.
    EXPECT_EQ((*answer)["models"][1],
              (Json{{"id", "deepseek/deepseek-r1:free"}, {"prompt_price", nullptr}, {"completion_price", nullptr},
                    {"is_free", true}, {"context_length", nullptr}, {"is_reasoning", true}}));
    const auto sent = requests_to("/api/v1/models");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer or-key");

    // The messages protocol lists under /v1/models; no data array is no models.
    set({{"llm_provider", "anthropic"}, {"llm_api_key_anthropic", "an-key"}});
    server_.answer("GET", "/v1/models", 200, R"({"models":[{"id":"x"}]})");
    // value_or turns a failed call into a null value, so an error cannot pass for an empty list.
    EXPECT_EQ(list_llm_models_meta(*clock_).value_or(Json()), (Json{{"models", Json::array()}}));
    // This protocol carries the key in x-api-key, where the other list request used a bearer
    // token.
    EXPECT_EQ(requests_to("/v1/models").at(0).header("x-api-key"), "an-key");
}

TEST_F(LlmProviderCommands, ModelListFailuresNameTheirCause) {
    set({{"llm_provider", "openai"}, {"llm_api_key_openai", "k"}});
    struct Case {
        int status;
        std::string body;
        std::string error;
        std::size_t attempts;
    };
    // Only the 503 is tried again, three attempts in total; a refused key and an unreadable body
    // would not improve by repeating. The third text stops before the JSON parser's own message,
    // which is why the check below compares the beginning.
    const Case cases[] = {
        {401, "bad key", "Engine error: LLM models error (HTTP 401 Unauthorized): bad key", 1},
        {503, "busy", "Engine error: LLM models error (HTTP 503 Service Unavailable): busy", 3},
        {200, "not json", "Engine error: Failed to parse models response: ", 1},
    };
    for (const auto& c : cases) {
        // The rows share one path and one server, so each row counts its own requests from here.
        const auto before = requests_to("/v1/models").size();
        server_.answer("GET", "/v1/models", c.status, c.body, "text/plain");
        const auto answer = list_llm_models_meta(*clock_);
        ASSERT_FALSE(answer) << c.status;
        EXPECT_THAT(answer.error().display(), ::testing::StartsWith(c.error));
        EXPECT_EQ(requests_to("/v1/models").size() - before, c.attempts) << c.status;
    }
}

// A provider that quotes the refused key in its error: the answers carry it
// masked, with the service's code, and no log line holds it.
TEST_F(LlmProviderCommands, AKeyEchoedByTheProviderIsMasked) {
    // The key is quoted inside a JSON error body, so masking has to replace it in the middle of
    // the text and leave the rest readable.
    const std::string key = "sk-custom-echoed-1234";
    const std::string refusal = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
    server_.answer("GET", "/v1/models", 401, refusal, "application/json");
    server_.answer("POST", "/v1/chat/completions", 401, refusal, "application/json");
    set({{"llm_provider", "custom"}, {"llm_base_url", server_.origin() + "/v1"}, {"llm_model", "m"}, {"llm_api_key", key}});

    const auto models = list_llm_models_meta(*clock_);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().display(), "Engine error: LLM models error (HTTP 401 Unauthorized): "
                                        R"({"error":{"message":"Incorrect API key provided: [redacted]"}})");
    EXPECT_EQ(error_code_name(models.error().code()), "service");

    // Unlike the model list, the test request returns its failure as a plain answer with success,
    // code and error fields.
    const Json tested = test_llm(*clock_, local_llm_);
    EXPECT_EQ(tested["success"], false) << tested;
    EXPECT_EQ(tested["code"], "service");
    // Both checks are needed: the absence of the key alone would also hold if the provider's
    // message had been dropped.
    EXPECT_EQ(tested["error"].get<std::string>().find(key), std::string::npos) << tested;
    EXPECT_NE(tested["error"].get<std::string>().find("Incorrect API key provided: [redacted]"), std::string::npos)
        << tested;
    // Masking concerns what is shown and logged; the request itself must still carry the real key.
    EXPECT_EQ(requests_to("/v1/chat/completions").at(0).header("Authorization"), "Bearer " + key);
    expect_not_logged(key);
}

// A server that takes the connection and answers long after the time-out:
// the model list gives up within one budget of the setting's time-out, and
// the test request says the server was slow, not unreachable.
TEST_F(LlmProviderCommands, ASlowServerIsReportedAsTimedOutWithinTheTimeOut) {
    std::promise<void> release;
    // Shared, because several requests may wait in the handler at the same time, each through its
    // own copy.
    const std::shared_future<void> released = release.get_future().share();
    // Frees the waiting handlers on every way out of the test, including the early return of a
    // failed ASSERT. Without it each handler would hold on for up to 60 s. Being declared after
    // the promise, it is destroyed before it, so the reference is still valid.
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } let_go{release};
    const auto slow = [released](const brimvale::testing::RecordedRequest&, httplib::Response& res) {
        (void)released.wait_for(std::chrono::seconds(60));
        // The late answer is a valid model list, so lateness is the one reason left for the query
        // to fail.
        res.status = 200;
        res.set_content(R"({"data":[{"id":"llama3"}]})", "application/json");
    };
    server_.on("GET", "/v1/models", slow);

    set({{"llm_provider", "openai"}, {"llm_api_key_openai", "k"}, {"llm_timeout", 5}});
    const auto listed = list_llm_models_meta(*clock_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), "Engine error: LLM models request failed: no answer within 5 s");
    // The 5 s are one budget for the whole query, not for each attempt. A single slow attempt uses
    // it up, so fewer requests arrive than the retry limit would allow.
    EXPECT_LT(requests_to("/v1/models").size(), std::size_t{kProviderQueryAttempts}) << "the retries end with the budget";

    set({{"llm_provider", "ollama"}, {"llm_model", "llama3"}, {"llm_timeout", 2}});
    const Json answer = test_llm(*clock_, local_llm_);
    EXPECT_EQ(answer["success"], false) << answer;
    // The message quotes the address with a port that changes from run to run, so the parts before
    // and after it are checked separately.
    EXPECT_THAT(answer["error"].get<std::string>(),
                ::testing::StartsWith("Engine error: LLM service timed out ('http://127.0.0.1:"));
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::HasSubstr("did not answer within 2 s"));
}

TEST_F(LlmProviderCommands, LoadedModelsOnlyForLocalServers) {
    // The embedding model is loaded too but must be missing from the answer, as the list holds
    // chat models.
    server_.answer("GET", "/api/ps", 200,
                   R"({"models":[{"name":"llama3:latest"},{"name":"nomic-embed-text:latest"}]})");
    set({{"llm_provider", "ollama"}});
    EXPECT_EQ(list_loaded_llm_models(),
              (Json{{"models", {"llama3:latest"}}, {"reachable", true}, {"supported", true}}));

    set({{"llm_provider", "openai"}});
    // For a cloud provider the answer is given without asking: the total number of requests, on
    // whatever path, must not change.
    const auto before = server_.requests().size();
    EXPECT_EQ(list_loaded_llm_models(), (Json{{"models", Json::array()}, {"reachable", false}, {"supported", false}}));
    EXPECT_EQ(server_.requests().size(), before);

    set({{"llm_provider", "lmstudio"}});  // the fake has no /api/v0/models
    EXPECT_EQ(list_loaded_llm_models(), (Json{{"models", Json::array()}, {"reachable", false}, {"supported", true}}));
}

TEST_F(LlmProviderCommands, TestRequestReportsLoadStateAndRecordsNoUsage) {
    std::string dir = (fs::temp_directory_path() / "bv-llm-cmds-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why dir is a writable string and holds
    // the real path only from here on.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // A working history database is needed for the count below to mean something: with none open,
    // no usage could be stored in the first place.
    ASSERT_TRUE(history::init_history_db(history::history_db(), history::HistoryDbInit{fs::path(dir) / "history.db", {}}));

    // The two lists differ on purpose of the checks: mistral is available under /v1/models but
    // absent from /api/ps, which lists what is loaded.
    server_.answer("GET", "/v1/models", 200, R"({"data":[{"id":"llama3"},{"id":"mistral"}]})");
    server_.answer("GET", "/api/ps", 200, R"({"models":[{"name":"llama3:latest"}]})");
    server_.answer("POST", "/v1/chat/completions", 200, chat_answer("Hello, world!").dump());

    set({{"llm_provider", "ollama"}, {"llm_model", " Llama3 "}});
    // The configured " Llama3 " has to be trimmed and compared without case to match
    // "llama3:latest".
    Json answer = test_llm(*clock_, local_llm_);
    EXPECT_EQ(answer["success"], true) << answer;
    // Just the type is checked, since the time itself varies between runs.
    EXPECT_TRUE(answer["elapsed_ms"].is_number_integer());
    EXPECT_EQ(answer["model_loaded"], true);
    EXPECT_EQ(answer["warning"], nullptr);
    EXPECT_FALSE(answer.contains("error"));

    set({{"llm_model", "mistral"}});
    answer = test_llm(*clock_, local_llm_);
    EXPECT_EQ(answer["model_loaded"], false) << answer;
    EXPECT_EQ(answer["warning"], "not_loaded");

    // A cloud provider cannot tell.
    set({{"llm_provider", "openai"}, {"llm_api_key_openai", "k"}});
    answer = test_llm(*clock_, local_llm_);
    EXPECT_EQ(answer["success"], true) << answer;
    // Null means unknown and is distinct from false, which would say that the model is known not
    // to be loaded.
    EXPECT_EQ(answer["model_loaded"], nullptr);
    EXPECT_EQ(answer["warning"], nullptr);

    {
        // The enclosing block ends the hold on the shared database before the later test request
        // and before take_history_db.
        auto held = history::lock_history_db();
        auto q = held.connection()->prepare("SELECT COUNT(*) FROM llm_usage");
        ASSERT_TRUE(q && q->step().value_or(false));
        // Three requests have been answered by now, each reporting 12 and 3 tokens, and still no
        // row may exist.
        EXPECT_EQ(q->column_int64(0), 0);
    }

    // A failed request is an answer, not an error; it was tried three times.
    server_.answer("POST", "/v1/chat/completions", 500, "down", "text/plain");
    const auto posts_before = requests_to("/v1/chat/completions").size();
    answer = test_llm(*clock_, local_llm_);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "Engine error: LLM API error (HTTP 500 Internal Server Error): down");
    // After a failure the load state is left out altogether, not set to null as for a cloud
    // provider.
    EXPECT_FALSE(answer.contains("model_loaded"));
    EXPECT_EQ(requests_to("/v1/chat/completions").size() - posts_before, 3u);

    (void)history::take_history_db();
    // Comes after take_history_db, so the shared history database no longer stands for a file in
    // the directory being deleted.
    fs::remove_all(dir);
}

TEST_F(LlmProviderCommands, OpenRouterBalance) {
    // A missing key is caught before the network: the error is an auth error and the server sees
    // no request.
    auto balance = get_openrouter_balance(*clock_);
    ASSERT_FALSE(balance);
    EXPECT_EQ(balance.error().display(), "API auth error: OpenRouter API key is not set");
    EXPECT_TRUE(server_.requests().empty());

    set({{"llm_api_key_openrouter", "  or-key \n"}});
    server_.answer("GET", "/api/v1/credits", 200, R"({"data":{"total_credits":10,"total_usage":9.5}})");
    balance = get_openrouter_balance(*clock_);
    ASSERT_TRUE(balance) << balance.error().display();
    // 10 credits less 9.5 used leave 0.5, which is under the threshold of 1.0 and therefore low.
    EXPECT_EQ(*balance, (Json{{"success", true}, {"remaining", 0.5}, {"total_credits", 10.0}, {"total_usage", 9.5},
                              {"low", true}, {"threshold", 1.0}}));
    // The stored key has spaces and a line break around it; it must be trimmed, as a header value
    // cannot contain a line break.
    EXPECT_EQ(requests_to("/api/v1/credits").at(0).header("Authorization"), "Bearer or-key");

    // A usage given as text counts as zero: the remainder is 25, not 22.
    server_.answer("GET", "/api/v1/credits", 200, R"({"data":{"total_credits":25,"total_usage":"3"}})");
    balance = get_openrouter_balance(*clock_);
    EXPECT_EQ((*balance)["remaining"], 25.0);
    EXPECT_EQ((*balance)["low"], false);

    // An answer without data is not an error. Its totals count as zero, so the balance reads 0 and
    // low.
    server_.answer("GET", "/api/v1/credits", 200, R"({})");
    balance = get_openrouter_balance(*clock_);
    EXPECT_EQ((*balance)["remaining"], 0.0);
    EXPECT_EQ((*balance)["low"], true);

    server_.answer("GET", "/api/v1/credits", 401, "no", "text/plain");
    balance = get_openrouter_balance(*clock_);
    ASSERT_FALSE(balance);
    EXPECT_EQ(balance.error().display(), "Engine error: OpenRouter balance error (HTTP 401 Unauthorized): no");
}

}  // namespace
}  // namespace brimvale::engine::api_engines::llm
