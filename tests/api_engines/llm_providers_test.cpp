#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/api_engines/llm/llm_loaded_models.hpp"
#include "engine/api_engines/llm/llm_providers.hpp"
#include "engine/api_engines/llm/llm_transport.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>
#include <thread>

namespace brimvale::engine::api_engines::llm {
namespace {

using brimvale::testing::FakeService;
using brimvale::testing::RecordedRequest;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr auto kTimeout = std::chrono::seconds(5);

EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

// Accepts one connection on 127.0.0.1, keeps the request head as it came
// (header lines with trailing white space removed) and answers 200 "{}".
class RawHeadRecorder {
public:
    RawHeadRecorder() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_one(); });
    }
    ~RawHeadRecorder() {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return port_ > 0; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> head_lines() {
        if (thread_.joinable()) thread_.join();
        std::vector<std::string> lines;
        std::istringstream in(head_);
        for (std::string line; std::getline(in, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

private:
    void serve_one() {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string data;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        head_ = data.substr(0, head_end);
        // Read the body as well, so closing the connection does not reset it.
        std::size_t length = 0;
        if (const auto at = head_.find("Content-Length: "); at != std::string::npos) length = std::stoul(head_.substr(at + 16));
        while (head_end != std::string::npos && data.size() < head_end + 4 + length) {
            const auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(connection, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string head_;
};

class LlmProviders : public brimvale::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        set_llm_provider_origins(llm_provider_origins_from(env_of({})));
    }
    void TearDown() override {
        set_llm_provider_origins(llm_provider_origins_from(env_of({})));
        ApiFixture::TearDown();
    }
    // Every provider with a fixed address points at `origin`.
    static void point_providers_at(const std::string& origin) {
        set_llm_provider_origins({origin, origin, origin, origin, origin, origin, origin});
    }
    // Sends a built request once and answers the recorded request.
    static http::HttpResponse send_once(const http::HttpRequest& request) {
        auto client = http::shared_http_client(false);
        EXPECT_TRUE(client.has_value());
        auto sent = client->send(request, http::kMaxResponseBytes);
        EXPECT_TRUE(sent.response.has_value()) << (sent.error ? sent.error->message : "");
        return sent.response.value_or(http::HttpResponse{});
    }
};

TEST_F(LlmProviders, EndpointTable) {
    struct Case {
        std::string provider;
        std::string base_setting;
        std::string protocol_setting;
        std::string base;
        bool anthropic;
        bool hosted;
    };
    const std::vector<Case> cases = {
        {"openai", "", "", "https://api.openai.com/v1", false, true},
        {"google", "", "", "https://generativelanguage.googleapis.com/v1beta/openai", false, true},
        {"deepseek", "", "", "https://api.deepseek.com", false, true},
        {"anthropic", "", "", "https://api.anthropic.com", true, true},
        {"openrouter", "", "", "https://openrouter.ai/api/v1", false, true},
        {"lmstudio", "http://ignored", "anthropic", "http://localhost:1234/v1", false, false},
        {"ollama", "", "", "http://localhost:11434/v1", false, false},
        {"custom", "http://host:8080/v1///", "openai", "http://host:8080/v1", false, false},
        {"custom", "///", "openai", "", false, false},
        {"custom", " http://spaced/ ", "anthropic", " http://spaced/ ", true, false},
        {"custom", "http://host", "Anthropic", "http://host", false, false},
        {"OpenAI", "", "", "https://api.openai.com/v1", false, true},
        {"local", "", "", "https://api.openai.com/v1", false, true},
        {"someone-else", "http://x", "anthropic", "https://api.openai.com/v1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.base_setting);
        set({{"llm_base_url", c.base_setting}, {"llm_custom_protocol", c.protocol_setting}});
        const LlmEndpoint e = resolve_llm_endpoint(c.provider, SettingsSnapshot::current());
        EXPECT_EQ(e.base_url, c.base);
        EXPECT_EQ(e.anthropic, c.anthropic);
        EXPECT_EQ(e.hosted, c.hosted);
    }
    settings_cache::reset_for_testing();
    EXPECT_EQ(resolve_llm_endpoint("custom", SettingsSnapshot::current()).base_url, "")
        << "llm_base_url defaults to empty";
    EXPECT_FALSE(resolve_llm_endpoint("custom", SettingsSnapshot::current()).anthropic)
        << "llm_custom_protocol defaults to openai";
}

TEST_F(LlmProviders, OriginsComeFromTheTestKnobsOnlyInAnAutomatedRun) {
    const std::map<std::string, std::string> knobs = {
        {"BRIMVALE_TEST_OPENAI_ORIGIN", "http://127.0.0.1:7001"},
        {"BRIMVALE_TEST_GOOGLE_ORIGIN", "http://127.0.0.1:7002/"},
        {"BRIMVALE_TEST_DEEPSEEK_ORIGIN", "http://127.0.0.1:7003"},
        {"BRIMVALE_TEST_ANTHROPIC_ORIGIN", "http://127.0.0.1:7004"},
        {"BRIMVALE_TEST_OPENROUTER_ORIGIN", "http://127.0.0.1:7005"},
        {"BRIMVALE_TEST_LMSTUDIO_ORIGIN", "http://127.0.0.1:7006"},
    };
    auto automated = knobs;
    automated["BRIMVALE_E2E"] = "1";
    automated["BRIMVALE_DATA_DIR"] = "/tmp/bv-data";

    set_llm_provider_origins(llm_provider_origins_from(env_of(automated)));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"openai", "http://127.0.0.1:7001/v1"},     {"google", "http://127.0.0.1:7002/v1beta/openai"},
        {"deepseek", "http://127.0.0.1:7003"},      {"anthropic", "http://127.0.0.1:7004"},
        {"openrouter", "http://127.0.0.1:7005/api/v1"}, {"lmstudio", "http://127.0.0.1:7006/v1"},
        {"ollama", "http://localhost:11434/v1"},  // its knob is not set
    };
    for (const auto& [provider, base] : expected) {
        EXPECT_EQ(llm_endpoint_for_provider(provider, "", "").base_url, base) << provider;
    }

    // Outside the automated-run mode the knobs are ignored.
    const LlmProviderOrigins plain = llm_provider_origins_from(env_of(knobs));
    EXPECT_EQ(plain.openai, "https://api.openai.com");
    EXPECT_EQ(plain.lmstudio, "http://localhost:1234");
    EXPECT_EQ(plain.anthropic, "https://api.anthropic.com");
}

TEST_F(LlmProviders, ProviderKeyThenSharedKey) {
    struct Case {
        std::string provider;
        std::string own_setting;
        std::string own;
        std::string shared;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"openai", "llm_api_key_openai", "", "shared", "shared"},
        {"openai", "llm_api_key_openai", "own", "shared", "own"},
        {"google", "llm_api_key_google", "g", "", "g"},
        {"deepseek", "llm_api_key_deepseek", "", "", ""},
        {"anthropic", "llm_api_key_anthropic", "a", "shared", "a"},
        {"openrouter", "llm_api_key_openrouter", "", "shared", "shared"},
        // Local servers and unknown ids use the shared key only.
        {"lmstudio", "llm_api_key_openai", "own", "shared", "shared"},
        {"ollama", "llm_api_key_openai", "own", "", ""},
        {"Anthropic", "llm_api_key_anthropic", "a", "shared", "shared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.own + "/" + c.shared);
        settings_cache::reset_for_testing();
        set({{c.own_setting, c.own}, {"llm_api_key", c.shared}});
        EXPECT_EQ(llm_api_key_for(c.provider), c.key);
    }
}

TEST_F(LlmProviders, KeyGoesOnlyOverHttpsOrToThisMachine) {
    const std::string key = "sk-secret-0042";
    const Headers bearer = {{"Authorization", "Bearer " + key}};
    const Headers version_only = {{"anthropic-version", "2023-06-01"}};
    struct Case {
        std::string base;
        bool anthropic;
        std::string api_key;
        Headers headers;
        std::string withheld_origin;  // empty: no warning
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/v1", false, key, bearer, ""},
        {"https://api.example.com/v1", false, "", {}, ""},
        {"http://127.0.0.2:1234/v1", false, key, bearer, ""},
        {"http://[::1]:1234/v1", false, key, bearer, ""},
        {"http://LocalHost:1234/v1", false, key, bearer, ""},
        {"https://api.anthropic.com", true, "", {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}}, ""},
        {"http://localhost:9/", true, key, {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, ""},
        {"http://192.168.1.5:1234/v1", false, key, {}, "http://192.168.1.5:1234"},
        {"http://10.0.0.7", true, key, version_only, "http://10.0.0.7"},
        {"ftp://files.example.com/v1", false, key, {}, "ftp://files.example.com"},
        // The warning names the origin only: no user information, path or query.
        {"http://user:hunter2@192.168.1.5:1234/v1?token=abc", false, key, {}, "http://192.168.1.5:1234"},
        // A base that does not parse, or names no host, keeps the key back.
        {"not a url", false, key, {}, "<invalid-url>"},
        {"https://", true, key, version_only, "https://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const std::size_t logged_before = log_.records().size();
        http::HttpRequest request;
        add_llm_auth_headers(request, c.anthropic, c.api_key, c.base);
        EXPECT_EQ(request.headers, c.headers);
        const auto records = log_.records();
        const std::vector<brimvale::testing::LogRecord> lines(records.begin() + static_cast<std::ptrdiff_t>(logged_before),
                                                              records.end());
        if (c.withheld_origin.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, log::Level::Warn);
            EXPECT_EQ(lines[0].message, "Withholding LLM API key: cleartext HTTP to non-loopback host (" + c.withheld_origin + ")");
        }
    }
    for (const char* secret : {"sk-secret-0042", "hunter2", "token=abc"}) expect_not_logged(secret);
}

TEST_F(LlmProviders, ChatCompletionsRequestReachesTheProvider) {
    FakeService provider;
    ASSERT_TRUE(provider.listening());
    point_providers_at(provider.origin());
    provider.answer("POST", "/api/v1/chat/completions", 200,
                    R"({"choices":[{"message":{"role":"assistant","content":"Answer."}}],"usage":{"cost":0.001}})");
    provider.answer("POST", "/v1/chat/completions", 200, R"({"choices":[{"message":{"content":null}}]})");

    const LlmChatInput input{"model-x", "System words", "<dictation>\nU\n</dictation>", 0.3, 2048};
    const http::HttpResponse answered = send_once(build_llm_chat_request(
        "openrouter", resolve_llm_endpoint("openrouter", SettingsSnapshot::current()), "or-key", input, kTimeout));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(llm_answer_text(Json::parse(answered.body), false), "Answer.");

    const RecordedRequest sent = provider.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer or-key");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.body,
              R"({"max_tokens":2048,"messages":[{"content":"System words","role":"system"},)"
              R"({"content":"<dictation>\nU\n</dictation>","role":"user"}],"model":"model-x","stream":false,)"
              R"("temperature":0.3,"usage":{"include":true}})");

    // Other providers ask for no usage; a temperature that is not finite goes as null.
    const LlmChatInput odd{"m", "s", "u", std::nan(""), 7};
    const http::HttpResponse empty = send_once(build_llm_chat_request(
        "openai", resolve_llm_endpoint("openai", SettingsSnapshot::current()), "", odd, kTimeout));
    EXPECT_EQ(llm_answer_text(Json::parse(empty.body), false), std::nullopt) << "null content is no answer";
    const RecordedRequest plain = provider.requests().at(1);
    EXPECT_EQ(plain.path, "/v1/chat/completions");
    EXPECT_FALSE(plain.has_header("Authorization")) << "an empty key adds nothing";
    EXPECT_EQ(plain.body,
              R"({"max_tokens":7,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
              R"("model":"m","stream":false,"temperature":null})");
}

TEST_F(LlmProviders, MessagesRequestReachesTheProvider) {
    FakeService provider;
    ASSERT_TRUE(provider.listening());
    point_providers_at(provider.origin());
    provider.answer("POST", "/v1/messages", 200,
                    R"({"content":[{"type":"text","text":"Hi there"}],"usage":{"input_tokens":3,"output_tokens":2}})");

    const LlmChatInput input{"claude-3-5-haiku", "S", "U", 0.5, 100};
    const http::HttpResponse answered = send_once(build_llm_chat_request(
        "anthropic", resolve_llm_endpoint("anthropic", SettingsSnapshot::current()), "ak-1", input, kTimeout));
    EXPECT_EQ(llm_answer_text(Json::parse(answered.body), true), "Hi there");

    const RecordedRequest sent = provider.requests().at(0);
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), "ak-1");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(sent.has_header("Authorization"));
    EXPECT_EQ(sent.body,
              R"({"max_tokens":100,"messages":[{"content":"U","role":"user"}],"model":"claude-3-5-haiku",)"
              R"("system":"S","temperature":0.5})");

    // A custom endpoint on the messages protocol posts below its own base.
    set({{"llm_base_url", provider.origin() + "/proxy//"}, {"llm_custom_protocol", "anthropic"}});
    provider.answer("POST", "/proxy/v1/messages", 200, "{}");
    send_once(build_llm_chat_request("custom", resolve_llm_endpoint("custom", SettingsSnapshot::current()), "ck", input,
                                     kTimeout));
    EXPECT_EQ(provider.requests().at(1).path, "/proxy/v1/messages");
    EXPECT_EQ(provider.requests().at(1).header("x-api-key"), "ck");
}

TEST_F(LlmProviders, EmptyAnthropicKeyStillGoesOnTheWire) {
    // The fake service's parser drops headers without a value, so this one
    // reads the request head as it arrives.
    RawHeadRecorder recorder;
    ASSERT_TRUE(recorder.listening());
    point_providers_at(recorder.origin());
    const LlmChatInput input{"claude", "S", "U", 0.5, 100};
    send_once(build_llm_chat_request("anthropic", resolve_llm_endpoint("anthropic", SettingsSnapshot::current()), "",
                                     input, kTimeout));
    const auto lines = recorder.head_lines();
    EXPECT_THAT(lines, ::testing::Contains("x-api-key:"));
    EXPECT_THAT(lines, ::testing::Contains("anthropic-version: 2023-06-01"));
}

TEST_F(LlmProviders, AnswerTextNeedsAStringAtTheProtocolsPlace) {
    struct Case {
        const char* body;
        bool anthropic;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {R"({"choices":[{"message":{"content":"a"}}]})", false, "a"},
        {R"({"choices":[]})", false, std::nullopt},
        {R"({"choices":[{"message":{"content":5}}]})", false, std::nullopt},
        {R"({"content":[{"text":"b"}]})", true, "b"},
        {R"({"content":[{"text":"b"}]})", false, std::nullopt},
        {R"({"content":"b"})", true, std::nullopt},
        {R"([1,2])", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(llm_answer_text(Json::parse(c.body), c.anthropic), c.text);
    }
}

TEST_F(LlmProviders, ModelListUrlFollowsTheProtocol) {
    const http::HttpRequest chat = build_llm_models_request({"http://127.0.0.1:11434/v1/", false, false}, "k", kTimeout);
    EXPECT_EQ(chat.method, "GET");
    EXPECT_EQ(chat.url, "http://127.0.0.1:11434/v1/models");
    EXPECT_EQ(chat.headers, (Headers{{"Authorization", "Bearer k"}}));
    EXPECT_EQ(chat.timeout, kTimeout);
    const http::HttpRequest messages = build_llm_models_request({"https://api.anthropic.com", true, true}, "k", kTimeout);
    EXPECT_EQ(messages.url, "https://api.anthropic.com/v1/models");
    EXPECT_EQ(messages.headers, (Headers{{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}));
}

TEST_F(LlmProviders, LoadedModelsOfLocalServers) {
    FakeService server;
    ASSERT_TRUE(server.listening());
    const std::string base = server.origin() + "/v1/";
    struct Case {
        const char* name;
        std::string provider;
        std::string path;
        int status;
        std::string body;
        std::optional<std::vector<std::string>> ids;
    };
    const std::vector<Case> cases = {
        {"LM Studio lists the loaded ones", "lmstudio", "/api/v0/models", 200,
         R"({"data":[{"id":"qwen","state":"loaded"},{"id":"llama","state":"not-loaded"},{"state":"loaded"},)"
         R"({"id":5,"state":"loaded"},"text",{"id":"phi","state":"loaded"}]})",
         std::vector<std::string>{"qwen", "phi"}},
        {"LM Studio with nothing loaded", "lmstudio", "/api/v0/models", 200, R"({"data":[]})", std::vector<std::string>{}},
        {"Ollama: name, else model", "ollama", "/api/ps", 200,
         R"({"models":[{"model":"m1"},{"name":7,"model":"m2"},{"name":"n3","model":"x"},[]]})",
         std::vector<std::string>{"m1", "n3"}},
        {"status is not looked at", "ollama", "/api/ps", 500, R"({"models":[{"name":"a"}]})", std::vector<std::string>{"a"}},
        {"404 without the list", "lmstudio", "/api/v0/models", 404, R"({"error":"not found"})", std::nullopt},
        {"list is not an array", "ollama", "/api/ps", 200, R"({"models":{"name":"a"}})", std::nullopt},
        {"body is not JSON", "ollama", "/api/ps", 200, "<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer("GET", c.path, c.status, c.body);
        EXPECT_EQ(fetch_loaded_model_ids(c.provider, base, "key-1", {}), c.ids);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1") << "LM Studio gets the key";
    EXPECT_FALSE(requests[2].has_header("Authorization")) << "Ollama gets none";

    // Other providers ask nothing; a server that is not there answers nothing.
    EXPECT_EQ(fetch_loaded_model_ids("openai", base, "key-1"), std::nullopt);
    EXPECT_EQ(fetch_loaded_model_ids("custom", base, "key-1"), std::nullopt);
    EXPECT_EQ(server.requests().size(), cases.size());
    EXPECT_EQ(fetch_loaded_model_ids("ollama", "http://127.0.0.1:9/v1", ""), std::nullopt);
    expect_not_logged("key-1");
}

TEST(ServerRootUrl, DropsTrailingSlashesAndTheApiVersion) {
    EXPECT_EQ(server_root_url("http://localhost:1234/v1/"), "http://localhost:1234");
    EXPECT_EQ(server_root_url("http://localhost:1234/v1"), "http://localhost:1234");
    EXPECT_EQ(server_root_url("http://localhost:1234/api/v1//"), "http://localhost:1234/api");
    EXPECT_EQ(server_root_url("http://localhost:1234/v2"), "http://localhost:1234/v2");
    EXPECT_EQ(server_root_url("http://localhost:1234"), "http://localhost:1234");
}

}  // namespace
}  // namespace brimvale::engine::api_engines::llm
