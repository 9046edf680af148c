#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/http/http_common.hpp"

#include <gmock/gmock.h>

namespace brimvale::engine::api_engines {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeService;
using ::testing::ElementsAre;

TEST(RetryAfter, WholeSecondsUpToSixtyElseNothing) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::milliseconds> delay;
    };
    const std::vector<Case> cases = {
        {"+7", 7s},      {" 5 ", 5s},  {"\t12\t", 12s}, {"120", 60s}, {"60", 60s},
        {"0", {}},       {"-1", {}},   {"+", {}},       {"-", {}},    {"", {}},
        {"   ", {}},     {"1.5", {}},  {"++3", {}},     {"3s", {}},   {"99999999999999999999999", {}},
        {"Wed, 21 Oct 2015 07:28:00 GMT", {}},          {"7\x01", {}}, {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        const auto got = c.value ? http::retry_after_delay(std::string_view(*c.value)) : http::retry_after_delay(std::nullopt);
        EXPECT_EQ(got, c.delay);
    }
}

TEST(Backoff, BasePerAttemptPlusJitterCappedAtThirtySeconds) {
    const auto at = [](std::int64_t nanos) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(nanos));
    };
    // Every sub-second reading keeps the delay within base × (1.001 … 1.25).
    for (std::int64_t nanos : {0LL, 1LL, 123'456'789LL, 999'999'999LL}) {
        SCOPED_TRACE(nanos);
        const auto one = http::backoff_delay(1, at(nanos));
        EXPECT_GE(one, 2002ms);
        EXPECT_LE(one, 2500ms);
        EXPECT_GE(http::backoff_delay(0, at(nanos)), 2002ms);
        EXPECT_LE(http::backoff_delay(2, at(nanos)), 5000ms);
        const auto four = http::backoff_delay(4, at(nanos));
        EXPECT_GE(four, 16016ms);
        EXPECT_LE(four, 20000ms);
        EXPECT_EQ(http::backoff_delay(5, at(nanos)), 30s);
        EXPECT_EQ(http::backoff_delay(40, at(nanos)), 30s);
    }
    // Zero nanoseconds scramble to zero: the least jitter, 1 ms per second of base.
    EXPECT_EQ(http::backoff_delay(1, at(0)), 2002ms);
    // A clock before 1970 gives the least jitter too.
    EXPECT_EQ(http::backoff_delay(3, std::chrono::system_clock::time_point(-5s)), 8008ms);
}

TEST(UrlOriginForLog, KeepsSchemeHostAndPortOnly) {
    struct Case {
        std::string url;
        std::string origin;
    };
    const std::vector<Case> cases = {
        {"https://user:pa55@host.lan:8443/p/a?token=x#f", "https://host.lan:8443"},
        {"http://host:9000?token=secret", "http://host:9000"},
        {"http://host:9000#token=secret", "http://host:9000"},
        {"http://a@b@host/x", "http://host"},
        {"HTTP://Host", "HTTP://Host"},
        {"host:9000/x", "<invalid-url>"},
        {"", "<invalid-url>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http::url_origin_for_log(c.url), c.origin);
    }
}

TEST(ValidateRemoteServerUrl, RefusesOtherSchemesAndMetadataHosts) {
    const std::string refused = "Command error: Refusing server address '{}': cloud-metadata and unspecified addresses are not allowed.";
    struct Case {
        std::string url;
        std::string error;  // empty: passes
    };
    const std::string scheme = "Command error: Invalid URL scheme: only http:// and https:// are allowed";
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9000", ""},
        {"HTTPS://example.lan/x", ""},
        {"http://192.168.1.5:9000", ""},
        {"http://[::1]:9000", ""},
        {"ftp://host/", scheme},
        {" http://host/", scheme},
        {"host:9000", scheme},
        {"http://169.254.169.254/", fmt::format(fmt::runtime(refused), "169.254.169.254")},
        {"http://0.0.0.0:9000", fmt::format(fmt::runtime(refused), "0.0.0.0")},
        {"http://[::]/", fmt::format(fmt::runtime(refused), "[::]")},
        {"http://[fe80::1]/", fmt::format(fmt::runtime(refused), "[fe80::1]")},
        {"http://[::ffff:169.254.1.1]/", fmt::format(fmt::runtime(refused), "[::ffff:169.254.1.1]")},
        {"http://METADATA/", fmt::format(fmt::runtime(refused), "METADATA")},
        {"http://metadata.google.internal/computeMetadata", fmt::format(fmt::runtime(refused), "metadata.google.internal")},
        {"http://", ""},  // no host: the request fails on its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = http::validate_remote_server_url(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().display();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.error);
        }
    }
}

TEST(LoopbackHost, OnlyTheLoopbackNetworksAndLocalhost) {
    for (const char* host : {"LocalHost", "localhost", "127.0.0.1", "127.8.9.10", "[::1]", "::1"}) {
        EXPECT_TRUE(http::is_loopback_host(host)) << host;
    }
    for (const char* host : {"localhost.", "a.localhost", "::2", "[::2]", "128.0.0.1", "192.168.1.5", "", "10.0.0.1"}) {
        EXPECT_FALSE(http::is_loopback_host(host)) << host;
    }
}

TEST(CredentialRoute, PlainHttpOrUnverifiedOnlyToLoopback) {
    struct Case {
        std::string url;
        bool checks;
        http::CredentialRoute route;
    };
    const std::vector<Case> cases = {
        {"https://host.lan/x", true, http::CredentialRoute::Send},
        {"https://host.lan/x", false, http::CredentialRoute::WithheldUnverified},
        {"http://192.168.1.5:9000", true, http::CredentialRoute::WithheldCleartext},
        {"http://192.168.1.5:9000", false, http::CredentialRoute::WithheldUnverified},
        {"http://127.0.0.1:9000", true, http::CredentialRoute::Send},
        {"http://LOCALHOST:9000", false, http::CredentialRoute::Send},
        {"http://[::1]:9000", false, http::CredentialRoute::Send},
        {"not a url", true, http::CredentialRoute::WithheldCleartext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http::credential_route(c.url, c.checks), c.route);
    }
}

TEST(ErrorExcerpt, CutsBackToACharacterBoundary) {
    EXPECT_EQ(http::error_excerpt(std::string(500, 'a')), std::string(500, 'a'));
    EXPECT_EQ(http::error_excerpt(std::string(501, 'a')), std::string(500, 'a'));
    // "я" is two bytes: starting at byte 499 it straddles the limit.
    std::string text = std::string(499, 'a') + "я" + std::string(100, 'b');
    EXPECT_EQ(http::error_excerpt(text), std::string(499, 'a'));
    EXPECT_EQ(http::lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(DescribeSendError, TimeOutConnectionAndOther) {
    EXPECT_EQ(http::describe_send_error({http::SendErrorKind::Timeout, "x"}), "Connection timed out");
    EXPECT_EQ(http::describe_send_error({http::SendErrorKind::Timeout, "x"}, 30), "Connection timed out after 30s");
    EXPECT_EQ(http::describe_send_error({http::SendErrorKind::Connect, "refused"}), "Connection failed: refused");
    EXPECT_EQ(http::describe_send_error({http::SendErrorKind::Other, "bad"}), "Request failed: bad");
}

class ResolveCheckKey : public brimvale::testing::ApiFixture {};

TEST_F(ResolveCheckKey, MaskedOrEmptyParameterFallsBackToTheStoredSecret) {
    set({{"openai_api_key", "sk-stored-9876"}});
    EXPECT_EQ(http::resolve_check_api_key({{"api_key", "****9876"}}, "openai_api_key"), "sk-stored-9876");
    EXPECT_EQ(http::resolve_check_api_key({{"api_key", ""}}, "openai_api_key"), "sk-stored-9876");
    EXPECT_FALSE(http::resolve_check_api_key({{"api_key", 5}}, "openai_api_key")) << "a key that is not text is refused";
    EXPECT_EQ(http::resolve_check_api_key(nlohmann::json::object(), "openai_api_key"), "sk-stored-9876");
    EXPECT_EQ(http::resolve_check_api_key({{"api_key", "abc"}}, "openai_api_key"), "abc");
}

// send_with_retry against a real server on the loopback interface.
class SendWithRetry : public brimvale::testing::ApiFixture {
protected:
    http::RetryOutcome send(std::uint32_t attempts, const std::string& path = "/x") {
        auto client = http::shared_http_client(false);
        EXPECT_TRUE(client.has_value());
        return http::send_with_retry(*clock_, "Svc", attempts, [&] {
            http::HttpRequest r;
            r.url = server_->origin() + path;
            r.timeout = 5s;
            return http::PreparedRequest{*client, r};
        });
    }
    // Answers the statuses in turn (the last one from then on), each with `retry_after` when set.
    void answer_in_turn(std::vector<int> statuses, std::string retry_after = "") {
        server_->on("GET", "/x", [statuses, retry_after, n = std::make_shared<std::size_t>(0)](
                                    const brimvale::testing::RecordedRequest&, httplib::Response& res) {
            res.status = statuses[std::min(*n, statuses.size() - 1)];
            ++*n;
            if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
            res.set_content("body " + std::to_string(res.status), "text/plain");
        });
    }
    std::unique_ptr<FakeService> server_ = std::make_unique<FakeService>();
};

TEST_F(SendWithRetry, RetryAfterTwelveHundredWaitsSixtySeconds) {
    answer_in_turn({503, 200}, "120");
    const auto outcome = send(3);
    ASSERT_TRUE(std::holds_alternative<http::RetrySuccess>(outcome));
    EXPECT_EQ(std::get<http::RetrySuccess>(outcome).body, "body 200");
    EXPECT_THAT(clock_->sleeps(), ElementsAre(60s));
    EXPECT_EQ(log_.count(log::Level::Warn, "Svc returned 503, will retry in 60s"), 1u);
    EXPECT_EQ(log_.count(log::Level::Info, "Svc retry attempt 2/3 after 60s"), 1u);
}

TEST_F(SendWithRetry, UnusableRetryAfterFallsBackToTheBackoff) {
    for (const std::string value : {"0", "-1", "+", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
        SCOPED_TRACE(value);
        clock_ = std::make_shared<brimvale::testing::RecordingRetryClock>();
        clock_->set_subsecond_nanos(987'654'321);
        answer_in_turn({429, 200}, value);
        ASSERT_TRUE(std::holds_alternative<http::RetrySuccess>(send(3)));
        ASSERT_EQ(clock_->sleeps().size(), 1u);
        EXPECT_GE(clock_->sleeps()[0], 2002ms);
        EXPECT_LE(clock_->sleeps()[0], 2500ms);
    }
}

TEST_F(SendWithRetry, WhichStatusesAreRetried) {
    struct Case {
        std::vector<int> statuses;
        std::uint32_t attempts;
        std::size_t requests;
        long final_status;
        bool success;
    };
    const std::vector<Case> cases = {
        {{501}, 3, 1, 501, false},          {{404}, 3, 1, 404, false},
        {{302}, 3, 1, 302, false},          {{500, 502, 504, 200}, 4, 4, 200, true},
        {{429}, 1, 1, 429, false},          {{503}, 3, 3, 503, false},
        {{204}, 3, 1, 204, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statuses.front());
        server_ = std::make_unique<FakeService>();
        answer_in_turn(c.statuses);
        const auto outcome = send(c.attempts);
        EXPECT_EQ(server_->requests().size(), c.requests);
        if (c.success) {
            ASSERT_TRUE(std::holds_alternative<http::RetrySuccess>(outcome));
            EXPECT_EQ(std::get<http::RetrySuccess>(outcome).status, c.final_status);
        } else {
            ASSERT_TRUE(std::holds_alternative<http::RetryHttpError>(outcome));
            EXPECT_EQ(std::get<http::RetryHttpError>(outcome).status, c.final_status);
            EXPECT_EQ(std::get<http::RetryHttpError>(outcome).excerpt, "body " + std::to_string(c.final_status));
        }
    }
}

TEST_F(SendWithRetry, RefusedConnectionIsRetriedAndABuildErrorIsNot) {
    auto client = http::shared_http_client(false);
    ASSERT_TRUE(client.has_value());
    int built = 0;
    // Nothing listens on port 1 of another loopback address: refused at once.
    const auto refused = http::send_with_retry(*clock_, "Svc", 3, [&] {
        ++built;
        http::HttpRequest r;
        r.url = "http://127.0.0.3:1/x";
        return http::PreparedRequest{*client, r};
    });
    ASSERT_TRUE(std::holds_alternative<http::RetrySendFailed>(refused));
    EXPECT_EQ(std::get<http::RetrySendFailed>(refused).error.kind, http::SendErrorKind::Connect);
    EXPECT_EQ(built, 3);
    EXPECT_EQ(clock_->sleeps().size(), 2u);
    EXPECT_EQ(log_.containing("Svc request failed (").size(), 2u);

    built = 0;
    const auto malformed = http::send_with_retry(*clock_, "Svc", 3, [&] {
        ++built;
        http::HttpRequest r;
        r.url = "http://exa mple/";
        return http::PreparedRequest{*client, r};
    });
    ASSERT_TRUE(std::holds_alternative<http::RetrySendFailed>(malformed));
    EXPECT_EQ(std::get<http::RetrySendFailed>(malformed).error.kind, http::SendErrorKind::Other);
    EXPECT_EQ(built, 1);
}

TEST_F(SendWithRetry, BodyCapAcceptsTenMebibytesAndRefusesOneByteMore) {
    server_->answer("GET", "/exact", 200, std::string(http::kMaxResponseBytes, 'a'), "text/plain");
    server_->answer("GET", "/over", 503, std::string(http::kMaxResponseBytes + 1, 'a'), "text/plain");
    // Without an announced length the running total decides.
    server_->on("GET", "/chunked", [](const brimvale::testing::RecordedRequest&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [sent = std::make_shared<std::size_t>(0)](
                                                           size_t, httplib::DataSink& sink) {
            const std::string chunk(1 << 20, 'b');
            if (*sent >= http::kMaxResponseBytes + 1) {
                sink.done();
                return true;
            }
            const std::size_t n = std::min<std::size_t>(chunk.size(), http::kMaxResponseBytes + 1 - *sent);
            sink.write(chunk.data(), n);
            *sent += n;
            return true;
        });
    });
    const auto exact = send(3, "/exact");
    ASSERT_TRUE(std::holds_alternative<http::RetrySuccess>(exact));
    EXPECT_EQ(std::get<http::RetrySuccess>(exact).body.size(), http::kMaxResponseBytes);

    const auto over = send(3, "/over");
    ASSERT_TRUE(std::holds_alternative<http::RetryTooLarge>(over));
    EXPECT_EQ(std::get<http::RetryTooLarge>(over).bytes, http::kMaxResponseBytes + 1);

    const auto chunked = send(3, "/chunked");
    ASSERT_TRUE(std::holds_alternative<http::RetryTooLarge>(chunked));
    EXPECT_GT(std::get<http::RetryTooLarge>(chunked).bytes, http::kMaxResponseBytes);
    // Neither over-long answer was tried again.
    EXPECT_TRUE(clock_->sleeps().empty());
}

}  // namespace
}  // namespace brimvale::engine::api_engines
