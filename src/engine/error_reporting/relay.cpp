/*
 * Turns reported errors into HTTP posts to a relay server. The installed sink runs the cheap gates
 * on the reporting thread: the user's setting, a usable relay address and the rate limiter. What
 * passes goes to a spawned task, which builds the JSON body and posts it. The address is worked
 * out anew for each report, while the HTTP client and the refused-address warning are set up once
 * per process and shared.
 */
#include "engine/error_reporting/relay.hpp"

#include "runtime/async_runtime.hpp"
#include "reporting/error_report.hpp"
#include "engine/http/http_client.hpp"
#include "engine/http/http_common.hpp"
#include "engine/error_reporting/error_report_builder.hpp"
#include "engine/error_reporting/report_rate_limiter.hpp"
#include "engine/error_reporting/spool_flush.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"

#include <cstdlib>
#include <mutex>
#include <variant>

#ifndef BRIMVALE_RELAY_BASE_URL
#define BRIMVALE_RELAY_BASE_URL ""
#endif
#ifndef BRIMVALE_RELAY_CLIENT_KEY
#define BRIMVALE_RELAY_CLIENT_KEY "000000000000000000000000000000000000000000000000"
#endif

namespace brimvale::engine::error_reporting {
namespace {

constexpr auto kLog = "brimvale_lib::engine::error_reporting";
constexpr std::string_view kBuiltInRelay = BRIMVALE_RELAY_BASE_URL;
constexpr std::string_view kClientKey = BRIMVALE_RELAY_CLIENT_KEY;
constexpr std::size_t kClientKeyLength = 48;
static_assert(kClientKey.size() == kClientKeyLength, "the relay client key has 48 hexadecimal characters");
// The relay's answer body is not used; a little is read so the connection
// can be reused.
constexpr std::uint64_t kAnswerCap = 4096;

using Json = nlohmann::json;

// Lets a base be joined to a path that begins with a slash without doubling it: a base ending in
// "//" loses both, and one of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

const http::HttpClient& relay_client() {
    // Built on first use; concurrent first callers wait for the same instance. If the client with
    // the time-out cannot be built, a default one takes its place, and send_error_report still
    // sets the time-out on each request.
    static const http::HttpClient client = [] {
        http::HttpClientConfig config;
        config.default_timeout = kRelayTimeout;
        auto built = http::HttpClient::build(config);
        if (auto* ok = std::get_if<http::HttpClient>(&built)) return *ok;
        log::warn(kLog, "relay client with a time-out unavailable: {}", std::get<std::string>(built));
        return std::get<http::HttpClient>(http::HttpClient::build({}));
    }();
    return client;
}

}  // namespace

std::string choose_relay_base(const std::optional<std::string>& from_environment, std::string_view built_in,
                              const std::function<void(std::string_view)>& on_refused) {
    // An unset or empty variable falls through silently. A refused one is handed to the callback
    // first, then the built-in address is used all the same.
    if (from_environment && !from_environment->empty()) {
        if (http::credential_route(*from_environment, true) == http::CredentialRoute::Send) {
            return *from_environment;
        }
        if (on_refused) on_refused(*from_environment);
    }
    return std::string(built_in);
}

std::string relay_base_url() {
    const char* value = std::getenv(kRelayUrlVariable);
    std::optional<std::string> from_environment;
    // Building a string from a null pointer is undefined, so an unset variable must stay nullopt.
    if (value != nullptr) from_environment = value;
    return choose_relay_base(from_environment, kBuiltInRelay, [](std::string_view refused) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            log::warn(kLog, "{} ignored: only https, or http to this machine, may carry reports ({})",
                      kRelayUrlVariable, http::url_origin_for_log(refused));
        });
    });
}

std::optional<std::string> error_relay_if_enabled() {
    if (!settings_cache::get_bool("error_reporting_enabled", false)) return std::nullopt;
    auto base = relay_base_url();
    // An empty base means there is nowhere to send, so callers need to test only the optional.
    if (base.empty()) return std::nullopt;
    return base;
}

bool send_error_report(std::string_view base, std::string_view path, const Json& body) {
    if (settings_cache::e2e_mode()) {
        log::debug(kLog, "relay: {} suppressed (automated run or debug build)", path);
        return false;
    }
    http::HttpRequest request;
    request.method = "POST";
    request.url = without_trailing_slashes(base) + std::string(path);
    request.headers = {{kRelayKeyHeader, std::string(kClientKey)}, {"Content-Type", "application/json"}};
    request.timeout = kRelayTimeout;
    request.body = body.dump();
    const auto sent = relay_client().send(request, kAnswerCap);
    if (!sent.response) {
        log::warn(kLog, "[error_reporting] send failed: {}", sent.error ? sent.error->message : "unknown error");
        return false;
    }
    const long status = sent.response->status;
    // Redirects count as refusals too: 204 passes, 302 does not.
    if (status < 200 || status > 299) {
        log::warn(kLog, "[error_reporting] relay refused {}: HTTP {}", path, status);
        return false;
    }
    return true;
}

void install_error_relay() {
    reporting::install_error_report_sink([](const reporting::ErrorReport& report) {
        auto relay = error_relay_if_enabled();
        if (!relay) return;
        // Message and stack stay out of the key, so failures differing only in those share one
        // rate limit: source "a", code "b" and area "c" give "a:b:c".
        const std::string key = report.source + ":" + report.code + ":" + report.area;
        if (report_rate_limited(key) != RateDecision::Pass) return;
        // The task may outlive this call, so it owns copies of the base and the report; capturing
        // the reference would leave it dangling.
        runtime::spawn([base = without_trailing_slashes(*relay), report] {
            const auto body = build_error_report(report.source, report.code, report.message, report.area, report.stack);
            (void)send_error_report(base, kReportPath, body);
        });
    });
}

}  // namespace brimvale::engine::error_reporting
