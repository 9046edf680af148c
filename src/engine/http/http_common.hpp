#pragma once
// What every request to a speech service, an LLM provider or the user's own
// transcription server shares: the process-wide client, the capped body
// reader, the retry loop with its back-off and Retry-After rules, the check
// and the log form of user-supplied server URLs, the loopback test that
// decides whether a credential may travel, and the small pieces of the
// service connection checks. Reads no settings: callers pass what they read.
// Log target `brimvale_lib::engine::api_engines::http_common`.

#include "errors/app_error.hpp"
#include "engine/http/http_client.hpp"
#include "engine/http/retry_clock.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimvale::engine::http {

using Json = nlohmann::json;

// No response body is read beyond this, in any path.
inline constexpr std::uint64_t kMaxResponseBytes = 10'485'760;
// Error texts quote at most this many bytes of a body.
inline constexpr std::size_t kErrorExcerptBytes = 500;
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kMaxIdlePerHost = 4;
inline constexpr auto kIdleConnectionTimeout = std::chrono::seconds(60);
// Retry-After is honoured up to this; the back-off has its own, lower cap.
inline constexpr auto kMaxRetryAfter = std::chrono::seconds(60);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);

// The process-wide client (certificate checks on), built on first use; a
// failed build is remembered and answered by every later call ("Failed to
// init shared HTTP client: {}"). With `skip_certificate_checks` a new client
// without certificate checks is built for the caller alone, with a warning.
AppResult<HttpClient> shared_http_client(bool skip_certificate_checks);

// The body of an arrived response to `request` as service_text gives it,
// or the error of a body over the cap (code service) or a failed read
// (code network).
AppResult<std::string> read_body_capped(const HttpResponse& response, const HttpRequest& request);

// The credentials `request` carries: the token of its Authorization header
// (after the scheme word) and the values of its API-key headers.
std::vector<std::string> request_credentials(const HttpRequest& request);
// A text that came back from a service, as the program may answer, send or
// log it: invalid UTF-8 replaced by U+FFFD, and every stored key and token
// and every credential `request` carried replaced by "[redacted]" (a server
// may quote the key it refused in its error text).
std::string service_text(std::string_view bytes, const HttpRequest& request);


// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// At most the first kErrorExcerptBytes of `text`, cut back to a character boundary.
std::string error_excerpt(std::string_view text);

// The delay a Retry-After header asks for in whole seconds (at most 60 s);
// nothing for an absent, zero, malformed or date value.
std::optional<std::chrono::milliseconds> retry_after_delay(const HttpResponse& response);
std::optional<std::chrono::milliseconds> retry_after_delay(std::optional<std::string_view> header_value);

// The back-off after failed attempt `attempt`: 2, 2, 4, 8, 16, then 30 s,
// plus a jitter of 1 to 250 thousandths of that seeded by `wall_now`,
// never above 30 s.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::system_clock::time_point wall_now);

struct RetrySuccess {
    long status = 0;
    std::string body;
};
struct RetryHttpError {
    long status = 0;
    std::string excerpt;
};
struct RetrySendFailed {
    SendError error;
};
struct RetryTooLarge {
    std::uint64_t bytes = 0;
};
struct RetryReadFailed {
    std::string message;
};
using RetryOutcome = std::variant<RetrySuccess, RetryHttpError, RetrySendFailed, RetryTooLarge, RetryReadFailed>;

// The code of a request's failure: an HTTP error status (a redirect
// included) or an answer over the cap is the service's (service), a
// transport or read failure the network's (network), a stopped request
// cancelled.
ErrorCode retry_failure_code(const RetryOutcome& outcome);

// One attempt's client and request, built anew for every attempt.
struct PreparedRequest {
    HttpClient client;
    HttpRequest request;
};
using RequestFactory = std::function<PreparedRequest()>;

// Sends up to `max_attempts` (at least 1) attempts, retrying time-outs,
// connection failures and the statuses 429, 500, 502, 503 and 504, waiting
// on `clock` (the caller's) between them and seeding the back-off jitter
// from its wall clock. Returns after the final attempt; a stop request ends
// the loop at its current wait or transfer.
RetryOutcome send_with_retry(RetryClock& clock, std::string_view label, std::uint32_t max_attempts,
                             const RequestFactory& factory, std::stop_token stop = {});

// True when `host` can only name this machine (an IPv4 loopback address,
// the IPv6 one with or without brackets, or "localhost" in any case): a key
// may then go over plain http, since it never leaves the machine.
bool is_loopback_host(std::string_view host);
// The host of `url` as the URL parser reads it; nothing when there is none.
std::optional<std::string> url_host_name(std::string_view url);
// Only http:// and https://; refuses unspecified, link-local and
// cloud-metadata hosts (Command errors).
AppResult<void> validate_remote_server_url(std::string_view url);
// "scheme://host:port" of `url`, without user information, path, query or
// fragment; "<invalid-url>" without a scheme separator.
std::string url_origin_for_log(std::string_view url);
// `url` with every trailing "/" removed ("///" gives "").
std::string trim_trailing_slashes(std::string url);

// Whether a key or token may go with a request to `url`: over a verified
// https connection to any host; over plain http or without certificate
// checks only to a loopback host. A URL without a host fails closed.
enum class CredentialRoute {
    Send,
    WithheldUnverified,  // certificate checks are off and the host is not loopback
    WithheldCleartext,   // plain http (or no host) and the host is not loopback
};
CredentialRoute credential_route(std::string_view url, bool certificate_checks);

// The key a connection check tests: a non-empty `api_key` parameter that
// does not start with "****", else the stored secret `secret_key`; an
// `api_key` that is not a string is the invalid-argument error.
AppResult<std::string> resolve_check_api_key(const Json& params, std::string_view secret_key);

// A failed check's answer: {"success": false, "error", "code"} and the
// HTTP status when one arrived.
Json failed_check(ErrorCode code, std::string error, std::optional<long> http_status = std::nullopt);

// One attempt of `request`, answered as a check result object; never fails.
Json probe_api_key(const PreparedRequest& request, std::string_view label);

// The text of a failed send, with the time-out's seconds when given.
std::string describe_send_error(const SendError& error, std::optional<std::uint64_t> seconds = std::nullopt);

}  // namespace brimvale::engine::http
