/*
 * Exercises the connection checks for a remote server, an OpenAI key and a Yandex key against
 * local fake services, looking at the JSON answer, the requests that arrived and the log. A
 * service that refuses or cannot be reached still gives a value, with "success" false and a "code"
 * telling the kind of failure, while an unusable server URL gives an error result instead. Several
 * tests also make sure that a key or token never reaches the log.
 */
#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/api_engines/network_scan.hpp"
#include "engine/api_engines/service_checks.hpp"

#include <gmock/gmock.h>

namespace brimvale::engine::api_engines {
namespace {

using brimvale::testing::FakeService;
using Json = nlohmann::json;

class ServiceChecks : public brimvale::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // Sends both key checks to the local fakes. A test can call this again to replace the
        // origins, as the one for unreachable services does.
        use_origins(openai_.origin(), yandex_.origin());
    }
    // For URLs that the check accepts: an error result fails the test, and null JSON is returned
    // so that the failed result is never dereferenced. Tests of refused URLs call
    // test_remote_server directly.
    Json remote_check(Json params) {
        auto answer = test_remote_server(params);
        EXPECT_TRUE(answer.has_value()) << answer.error().display();
        return answer.value_or(Json());
    }
    // Needs no origin override, because each remote check names its server in the "url" parameter.
    FakeService server_;
    FakeService openai_;
    FakeService yandex_;
};

TEST_F(ServiceChecks, RemoteServerHealthAnswersAreJudged) {
    server_.answer("GET", "/ok/health", 200, "OK", "text/plain");
    server_.answer("GET", "/json/health", 200, "{}");
    server_.answer("GET", "/array/health", 200, "[]");
    server_.answer("GET", "/missing/health", 404, "no such page");
    server_.answer("GET", "/locked/health", 403, "go away");

    // The trailing slashes are dropped before "/health" is appended: "/ok//" is requested as
    // "/ok/health", which the recorded path below confirms.
    const Json ok = remote_check({{"url", server_.origin() + "/ok//"}});
    // Status 200 is not enough for success, since any web server could give it; the body has to be
    // a JSON object.
    EXPECT_EQ(ok["success"], false);
    EXPECT_EQ(ok["http_status"], 200);
    EXPECT_EQ(ok["error"], "Server responded (HTTP 200) but did not return a JSON health response — is this a whisper-server?");
    EXPECT_EQ(ok["response"], "OK");
    EXPECT_EQ(ok["code"], "service");
    EXPECT_TRUE(ok["elapsed_ms"].is_number_unsigned());
    EXPECT_EQ(server_.requests().at(0).path, "/ok/health");

    const Json json = remote_check({{"url", server_.origin() + "/json"}});
    EXPECT_EQ(json["success"], true);
    EXPECT_EQ(json["response"], "{}");
    EXPECT_TRUE(json.contains("elapsed_ms"));
    EXPECT_FALSE(json.contains("error"));
    EXPECT_EQ(log_.containing("Remote server test passed: HTTP 200 (").size(), 1u);

    // An array is valid JSON but not an object, so it fails like plain text does.
    EXPECT_EQ(remote_check({{"url", server_.origin() + "/array"}})["success"], false);

    const Json missing = remote_check({{"url", server_.origin() + "/missing"}});
    // Comparing the whole object also proves that an HTTP error carries neither "response" nor
    // "elapsed_ms"; the body appears only inside the error text.
    EXPECT_EQ(missing, (Json{{"success", false},
                             {"http_status", 404},
                             {"error", "Server returned HTTP 404: no such page"},
                             {"code", "service"}}));
    // A 403 is reported as a key problem, and the server's own text "go away" is left out.
    EXPECT_EQ(remote_check({{"url", server_.origin() + "/locked"}}),
              (Json{{"success", false}, {"http_status", 403}, {"error", "Invalid API key (HTTP 403)"}, {"code", "service"}}));
    // All five checks used different paths but logged the same line, so the log names only the
    // origin.
    EXPECT_EQ(log_.count(log::Level::Info, "Testing remote server: " + server_.origin()), 5u);
}

TEST_F(ServiceChecks, RemoteServerDescribesItsModelAndDeviceWhenItsHealthAnswerDoes) {
    const std::string long_model(300, 'm');
    server_.answer("GET", "/both/health", 200, R"({"status": "ok", "model": "large-v3", "device": "cuda"})");
    server_.answer("GET", "/none/health", 200, R"({"status": "ok"})");
    // Values that are not strings are left out of the answer altogether, unlike in the network
    // scan, where they become "unknown".
    server_.answer("GET", "/typed/health", 200, R"({"model": 3, "device": null})");
    server_.answer("GET", "/long/health", 200, R"({"model": ")" + long_model + R"(", "device": "cpu"})");

    const Json both = remote_check({{"url", server_.origin() + "/both"}});
    EXPECT_EQ(both["success"], true);
    EXPECT_EQ(both["model"], "large-v3");
    EXPECT_EQ(both["device"], "cuda");
    for (const char* path : {"/none", "/typed"}) {
        const Json answer = remote_check({{"url", server_.origin() + path}});
        // The description is optional: without a usable model or device the check still passes.
        EXPECT_EQ(answer["success"], true) << path;
        EXPECT_FALSE(answer.contains("model")) << path;
        EXPECT_FALSE(answer.contains("device")) << path;
    }
    const Json cut = remote_check({{"url", server_.origin() + "/long"}});
    // The 300-byte name exceeds the limit, so the answer holds the first kMaxServerTextBytes bytes
    // followed by "...".
    EXPECT_EQ(cut["model"], std::string(kMaxServerTextBytes, 'm') + "...");
    EXPECT_EQ(cut["device"], "cpu");
}

TEST_F(ServiceChecks, RemoteServerUrlErrorsAndUnreachableServer) {
    // Neither a parameter nor a saved setting supplies an address here, so there is nothing to
    // ask.
    EXPECT_EQ(test_remote_server(Json::object()).error().display(), "Command error: Remote server URL is not configured");
    set({{"remote_server_url", "http://saved.lan:9000"}});
    // An empty `url` parameter is used as it is: no fall-back to the setting.
    EXPECT_EQ(test_remote_server({{"url", ""}}).error().display(), "Command error: Remote server URL is not configured");
    // Refused addresses and schemes come back as a command error, not as an answer with "success"
    // false.
    EXPECT_EQ(test_remote_server({{"url", "http://169.254.169.254/"}}).error().display(),
              "Command error: Refusing server address '169.254.169.254': cloud-metadata and unspecified addresses are "
              "not allowed.");
    EXPECT_EQ(test_remote_server({{"url", "ftp://x"}}).error().display(),
              "Command error: Invalid URL scheme: only http:// and https:// are allowed");
    // The URL itself is acceptable but nothing listens there, so this is an ordinary answer with
    // the code "network". No status is included because no HTTP response arrived.
    const Json refused = remote_check({{"url", "http://127.0.0.3:1"}});
    EXPECT_EQ(refused["success"], false);
    EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith("Connection failed: "));
    EXPECT_EQ(refused["code"], "network");
    EXPECT_FALSE(refused.contains("http_status"));
}

// A check that could not reach its service says so by its code, as every
// other failed answer does.
TEST_F(ServiceChecks, KeyChecksThatCannotConnectAnswerTheNetworkCode) {
    // Replaces the origins from SetUp with a closed loopback port, so both key checks fail while
    // connecting.
    use_origins("http://127.0.0.3:1", "http://127.0.0.3:1");
    for (const auto& answer : {*test_openai_key({{"api_key", "sk-unreached-1"}}),
                               *test_yandex_key({{"api_key", "yk-unreached-1"}})}) {
        EXPECT_EQ(answer["success"], false) << answer;
        EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith("Connection failed: ")) << answer;
        EXPECT_EQ(answer["code"], "network") << answer;
    }
}

TEST_F(ServiceChecks, RemoteServerTokenGoesOnlyWhereItIsSafe) {
    server_.answer("GET", "/health", 200, "{}");
    set({{"remote_server_api_key", "tok-check-3131"}});
    // Loopback: sent, certificate checks on or off, whatever the case of the name.
    remote_check({{"url", server_.origin()}});
    remote_check({{"url", server_.origin()}, {"disable_ssl", true}});
    // Host names are case-insensitive, so LOCALHOST has to be recognised as loopback just like the
    // lower-case form.
    remote_check({{"url", "http://LOCALHOST:" + std::to_string(server_.port())}, {"disable_ssl", true}});
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer tok-check-3131");

    // Sending the token to loopback is the normal case and must not produce the warning either.
    EXPECT_TRUE(log_.containing("Not sending Authorization header").empty());

    // A LAN host (only the request is built; nothing is sent there): the
    // token goes over verified https, never over plain http or unverified.
    struct Case {
        std::string url;
        bool skip_checks;
        bool sent;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"https://asr.lan:9000/", false, true, ""},
        {"http://192.168.1.5:9000/", false, false,
         "Not sending Authorization header during remote server test: cleartext HTTP to non-loopback host "
         "(http://192.168.1.5:9000)."},
        {"https://asr.lan:9000/", true, false,
         "Not sending Authorization header during remote server test: SSL verification is disabled for a "
         "non-loopback host."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Calling the request builder directly lets the headers for hosts outside this machine be
        // examined without any traffic.
        const http::HttpRequest r = remote_health_request(c.url, "tok-check-3131", c.skip_checks, 30);
        EXPECT_EQ(r.url, c.url.substr(0, c.url.size() - 1) + "/health");
        // A withheld token does not stop the request: it is still built, only with no headers at
        // all.
        EXPECT_EQ(r.headers.size(), c.sent ? 1u : 0u);
        if (!c.warning.empty()) {
            // The two warnings have different texts, so each is expected exactly once even though
            // the log is shared by all cases.
            EXPECT_EQ(log_.count(log::Level::Warn, c.warning), 1u);
        }
    }
    expect_not_logged("tok-check-3131");
}

TEST_F(ServiceChecks, KeyChecksProbeOnceAndReportTheStatus) {
    // The status depends on the exact header, so a 200 also proves which key was sent.
    openai_.on("GET", "/v1/models", [](const brimvale::testing::RecordedRequest& r, httplib::Response& res) {
        res.status = r.header("Authorization") == "Bearer sk-good-1111" ? 200 : 401;
        res.set_content("{}", "application/json");
    });
    const Json good = *test_openai_key({{"api_key", "sk-good-1111"}});
    EXPECT_EQ(good["success"], true);
    EXPECT_EQ(good["http_status"], 200);
    EXPECT_TRUE(good["elapsed_ms"].is_number_unsigned());
    EXPECT_EQ(log_.containing("OpenAI API key valid: HTTP 200 (").size(), 1u);
    // A 401 gets the same wording as the remote server's 403, and the rejected answer has no
    // "elapsed_ms".
    EXPECT_EQ(*test_openai_key({{"api_key", "sk-bad-2222"}}),
              (Json{{"success", false}, {"http_status", 401}, {"error", "Invalid API key (HTTP 401)"}, {"code", "service"}}));
    // A masked key falls back to the stored one, and no key sends nothing.
    set({{"openai_api_key", "sk-good-1111"}});
    // The fake accepts only the full key, so success here shows that the stored key was sent and
    // not the masked text.
    EXPECT_EQ((*test_openai_key({{"api_key", "****1111"}}))["success"], true);
    set({{"openai_api_key", ""}});
    // With both the parameter and the setting empty the check answers at once, so there is no
    // "http_status" and the code blames the argument.
    EXPECT_EQ(*test_openai_key(Json::object()),
              (Json{{"success", false}, {"error", "API key is empty"}, {"code", "invalid_argument"}}));
    // The good, bad and masked checks made one request each, so there were no retries, and the
    // empty key added none.
    EXPECT_EQ(openai_.requests().size(), 3u);
    expect_not_logged("sk-good-1111");
    expect_not_logged("sk-bad-2222");
}

TEST_F(ServiceChecks, YandexKeyCheckPostsATenthOfASecondOfSilence) {
    // The fake rejects the audio whatever the key is, so these checks exercise the failure answer,
    // with the body quoted after the status.
    yandex_.answer("POST", "/speech/v1/stt:recognize", 400, R"({"error_message":"audio too short"})");
    const Json en = *test_yandex_key({{"api_key", "yk-check-5555"}, {"language", "en"}});
    EXPECT_EQ(en, (Json{{"success", false},
                        {"http_status", 400},
                        {"error", R"(HTTP 400: {"error_message":"audio too short"})"},
                        {"code", "service"}}));
    (void)test_yandex_key({{"api_key", "yk-check-5555"}, {"language", "EN"}});
    (void)test_yandex_key({{"api_key", "yk-check-5555"}});
    const auto requests = yandex_.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Only the exact lower-case "en" selects "en-US". Upper-case "EN" and a missing language both
    // end up as "ru-RU".
    EXPECT_EQ(requests[0].query_value("lang"), "en-US");
    EXPECT_EQ(requests[1].query_value("lang"), "ru-RU");
    EXPECT_EQ(requests[2].query_value("lang"), "ru-RU");
    // The string is built with an explicit length because its bytes are all NUL; the comparison
    // therefore covers both the size and the content of the body.
    EXPECT_EQ(requests[0].body, std::string(3200, '\0'));
    // Yandex expects the "Api-Key" scheme here, where the OpenAI and remote server checks use
    // "Bearer".
    EXPECT_EQ(requests[0].header("Authorization"), "Api-Key yk-check-5555");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(log_.count(log::Level::Info, "Testing Yandex API key"), 3u);
    expect_not_logged("yk-check-5555");
}

}  // namespace
}  // namespace brimvale::engine::api_engines
