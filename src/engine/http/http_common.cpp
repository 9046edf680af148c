/*
 * Sends HTTP requests with bounded retries and turns what comes back into text or errors fit to
 * show. send_with_retry asks the caller's factory for a client and a request, sends them and sorts
 * the result into one RetryOutcome; probe_api_key sends once and answers in JSON. Bodies pass
 * through service_text, which decodes and redacts them, before error_excerpt shortens them. A
 * second group works on URLs alone: it screens server addresses, reduces them for the log and
 * decides whether a credential may go along. The client that shared_http_client builds once is the
 * state kept here between calls.
 */
#include "engine/http/http_common.hpp"

#include "credentials/credential_store.hpp"
#include "runtime/crypto_provider.hpp"
#include "reporting/secret_redaction.hpp"
#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <thread>

namespace brimvale::engine::http {
namespace {

constexpr auto kLog = "brimvale_lib::engine::api_engines::http_common";
constexpr auto kFactoryLog = "brimvale_lib::engine::api_engines";

// Back-off base by the number of the attempt that has just failed.
constexpr std::array<std::chrono::seconds, 5> kBackoffBase = {
    std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(16)};
// Multiplier of the jitter's pseudo-random scramble of the clock's nanoseconds.
constexpr std::uint64_t kJitterMultiplier = 0x5851F42D4C957F2DULL;
// The scramble modulo 250, plus 1, gives 1 to 250; backoff_delay reads that as thousandths of the
// base wait, so the jitter adds at most a quarter.
constexpr std::uint64_t kJitterSpreadMs = 250;
// A masked secret as the settings pages show it starts so.
constexpr std::string_view kMaskedSecretPrefix = "****";
// Google Cloud's instance-metadata host, refused like a metadata address.
constexpr std::string_view kGoogleMetadataHost = "metadata.google.internal";

// Common ground of the shared and the unchecked client. It bounds connecting and idle connections
// but sets no limit on a whole transfer, and it leaves certificate checking at the config's
// default.
HttpClientConfig api_client_builder() {
    HttpClientConfig config;
    config.connect_timeout = kConnectTimeout;
    config.max_idle_per_host = kMaxIdlePerHost;
    config.idle_timeout = kIdleConnectionTimeout;
    return config;
}

// curl hands out an IPv6 host in brackets, which inet_pton does not accept, so they come off
// before an address is parsed. A host without a matching pair stays as it is.
std::string strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Gives nothing both when the URL does not parse and when it parses but lacks the part asked for;
// callers cannot tell the two apart.
std::optional<std::string> url_part(std::string_view url, CURLUPart which) {
    ensure_crypto_provider();
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, 0) == CURLUE_OK && text) {
            out = std::string(text);
            // The text belongs to curl's allocator, so it is copied first and then released with
            // curl_free, not with free or delete.
            curl_free(text);
        }
    }
    curl_url_cleanup(handle);
    return out;
}

// Looks only at literal addresses: a host name fails both inet_pton calls and gives false, which
// is why validate_remote_server_url compares the metadata names itself. Brackets must already be
// gone.
bool refused_ip(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        // s_addr is in network byte order, so b[0] is the first number of the dotted form on any
        // machine.
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        const bool link_local = b[0] == 169 && b[1] == 254;
        return unspecified || link_local;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        const bool unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
        // Link-local is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to
        // febf match, while fec0 (0xc0 after the mask) does not.
        const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        // An IPv4 address written in mapped IPv6 form carries its four bytes at 12 to 15; without
        // this test the mapped spelling would get past the IPv4 rule above.
        const bool mapped_link_local = IN6_IS_ADDR_V4MAPPED(&v6) && b[12] == 169 && b[13] == 254;
        return unspecified || link_local || mapped_link_local;
    }
    return false;
}

// Cuts the fraction off, for log lines only: a wait of 2500 ms is logged as 2s but still lasts
// 2500 ms.
long whole_seconds(std::chrono::milliseconds d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool is_retryable_status(long status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

AppResult<HttpClient> shared_http_client(bool skip_certificate_checks) {
    ensure_crypto_provider();
    // This branch returns before the static below is touched, so a client without certificate
    // checks never becomes the shared one.
    if (skip_certificate_checks) {
        log::warn(kFactoryLog, "SSL verification disabled for API request");
        HttpClientConfig config = api_client_builder();
        config.verify_certificates = false;
        auto built = HttpClient::build(std::move(config));
        if (auto* error = std::get_if<std::string>(&built)) {
            return tl::unexpected(AppError::engine(fmt::format("Failed to build HTTP client: {}", *error)));
        }
        return std::get<HttpClient>(std::move(built));
    }
    // The shared client: the first outcome, good or bad, stays for the process.
    static const std::variant<HttpClient, std::string> shared = HttpClient::build(api_client_builder());
    if (const auto* error = std::get_if<std::string>(&shared)) {
        return tl::unexpected(AppError::engine(fmt::format("Failed to init shared HTTP client: {}", *error)));
    }
    // Hands out a copy, since the static is const and must stay intact for later callers; the
    // branch above can move because its client is local.
    return std::get<HttpClient>(shared);
}

std::string lossy_utf8(std::string_view bytes) {
    // Every character of the text: there are never more than its bytes.
    return text::first_chars_lossy(bytes, bytes.size());
}

std::string error_excerpt(std::string_view text) {
    if (text.size() <= kErrorExcerptBytes) return std::string(text);
    // The text is longer than 500 bytes here, so text[cut] is in range. With a three-byte
    // character at bytes 499 to 501, byte 500 is a continuation byte, cut moves to 499 and the
    // whole character is left out.
    std::size_t cut = kErrorExcerptBytes;
    // Back to the first byte of the character that byte 500 belongs to.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

// Judges only how the body arrived, not the HTTP status; callers look at the status themselves. A
// body error is either BodyTooLarge or BodyReadFailed, and the std::get below relies on that.
AppResult<std::string> read_body_capped(const HttpResponse& response, const HttpRequest& request) {
    if (response.body_error) {
        if (const auto* large = std::get_if<BodyTooLarge>(&*response.body_error)) {
            return tl::unexpected(AppError::engine(fmt::format("Response too large ({} bytes, limit {})",
                                                               large->bytes, kMaxResponseBytes))
                                      .with_code(ErrorCode::Service));
        }
        return tl::unexpected(AppError::engine(fmt::format("Failed to read response body: {}",
                                                           std::get<BodyReadFailed>(*response.body_error).message))
                                  .with_code(ErrorCode::Network));
    }
    return service_text(response.body, request);
}

std::vector<std::string> request_credentials(const HttpRequest& request) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers) {
        // Header names are case-insensitive in HTTP, so they are compared in lower case.
        const std::string lower = text::to_lower_ascii(name);
        if (lower == "authorization") {
            // "Bearer <token>", "Api-Key <key>": the scheme word is no secret.
            const auto space = value.find(' ');
            // A value without a space has no scheme word and counts as the secret in full.
            out.push_back(space == std::string::npos ? value : value.substr(space + 1));
        } else if (lower == "x-api-key" || lower == "api-key" || lower == "x-goog-api-key") {
            out.push_back(value);
        }
    }
    return out;
}

std::string service_text(std::string_view bytes, const HttpRequest& request) {
    std::vector<std::string> secrets = reporting::stored_secrets();
    // A key being tried out in a connection check may not be stored yet, so the stored secrets
    // alone would miss it; the request's own headers supply it.
    for (auto& carried : request_credentials(request)) secrets.push_back(std::move(carried));
    return reporting::redact_secret_values(lossy_utf8(bytes), secrets);
}

// Meant for failures: after the send and read cases everything left is Service, which covers an
// HTTP error and an oversized body, but a RetrySuccess would get the same code.
ErrorCode retry_failure_code(const RetryOutcome& outcome) {
    if (const auto* sent = std::get_if<RetrySendFailed>(&outcome)) {
        return sent->error.kind == SendErrorKind::Cancelled ? ErrorCode::Cancelled : ErrorCode::Network;
    }
    if (std::holds_alternative<RetryReadFailed>(outcome)) return ErrorCode::Network;
    return ErrorCode::Service;
}

std::optional<std::chrono::milliseconds> retry_after_delay(std::optional<std::string_view> header_value) {
    if (!header_value) return std::nullopt;
    // One control or non-ASCII byte anywhere discards the whole header value; tab is the
    // exception, as it may surround the number.
    for (const char c : *header_value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
    }
    std::string_view value = *header_value;
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    if (value == "+" || value == "-") return std::nullopt;
    // One leading plus is accepted, so "+5" means 5 seconds, while "++5" still has a sign left and
    // fails the digit test below.
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;  // an HTTP date or a sign other than one leading "+"
    }
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number too large for 64 bits gives nothing rather than the cap, so the caller falls back
    // to its own back-off; so does zero.
    if (ec != std::errc() || end != value.data() + value.size() || seconds == 0) return std::nullopt;
    // Capping comes before the conversion to milliseconds, which a huge count of seconds could
    // overflow. "120" gives 60 s.
    if (seconds >= static_cast<std::uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
    return std::chrono::seconds(seconds);
}

std::optional<std::chrono::milliseconds> retry_after_delay(const HttpResponse& response) {
    const auto value = response.header("retry-after");
    if (!value) return std::nullopt;
    return retry_after_delay(std::string_view(*value));
}

// `attempt` counts from 1 in send_with_retry, so the waits start from entry 1 of the table: 2, 4,
// 8, 16 s, and 30 s from attempt 5 on.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::system_clock::time_point wall_now) {
    const std::chrono::seconds base = attempt < kBackoffBase.size() ? kBackoffBase[attempt] : kMaxBackoff;
    // Stays 1 for a clock set before 1970, where the nanoseconds would be negative.
    std::uint64_t jitter = 1;
    const auto since_epoch = wall_now.time_since_epoch();
    if (since_epoch.count() >= 0) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const auto nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count());
        jitter = (nanos * kJitterMultiplier) % kJitterSpreadMs + 1;  // wraps modulo 2^64
    }
    // Jitter times base seconds, taken as milliseconds, is that many thousandths of the base. For
    // attempt 2 (4 s) and jitter 250 this adds 1000 ms and gives 5 s.
    const std::chrono::milliseconds delay =
        base + std::chrono::milliseconds(static_cast<std::int64_t>(jitter) * base.count());
    // At the 30 s base any jitter goes over the cap, so from attempt 5 on the wait is exactly 30
    // s.
    return std::min<std::chrono::milliseconds>(delay, kMaxBackoff);
}

// Each round either returns an outcome or sets `delay` and continues, and the next round begins by
// waiting it out. With three attempts that all time out, the waits start from 2 s and 4 s, and the
// third failure is returned without a further wait.
RetryOutcome send_with_retry(RetryClock& clock, std::string_view label, std::uint32_t max_attempts,
                             const RequestFactory& factory, std::stop_token stop) {
    std::chrono::milliseconds delay{0};
    for (std::uint32_t n = 1;; ++n) {
        if (n >= 2) {
            if (!clock.sleep_for(delay, stop)) {
                return RetrySendFailed{SendError{SendErrorKind::Cancelled, "request cancelled"}};
            }
            log::info(kLog, "{} retry attempt {}/{} after {}s", label, n, max_attempts, whole_seconds(delay));
        }
        const PreparedRequest prepared = factory();
        HttpSendResult sent = prepared.client.send(prepared.request, kMaxResponseBytes, stop);
        // Using >= lets a `max_attempts` of 0 still make one attempt instead of looping on.
        const bool last = n >= max_attempts;
        if (!sent.response) {
            // Without a response the error must be set; it is read here unchecked.
            const SendError& error = *sent.error;
            const bool transient = error.kind == SendErrorKind::Timeout || error.kind == SendErrorKind::Connect;
            if (last || !transient) return RetrySendFailed{error};
            delay = backoff_delay(n, clock.wall_now());
            log::warn(kLog, "{} request failed ({}), will retry in {}s", label, error.message, whole_seconds(delay));
            continue;
        }
        const HttpResponse& response = *sent.response;
        // A body error ends the loop whatever the status, so a 503 whose body is over the cap is
        // not retried.
        if (response.body_error) {
            if (const auto* large = std::get_if<BodyTooLarge>(&*response.body_error)) return RetryTooLarge{large->bytes};
            return RetryReadFailed{std::get<BodyReadFailed>(*response.body_error).message};
        }
        std::string text = service_text(response.body, prepared.request);
        if (response.status >= 200 && response.status <= 299) return RetrySuccess{response.status, std::move(text)};
        if (!last && is_retryable_status(response.status)) {
            // A usable Retry-After replaces the back-off, whether shorter or longer, and may reach
            // 60 s where the back-off stops at 30 s.
            delay = retry_after_delay(response).value_or(backoff_delay(n, clock.wall_now()));
            log::warn(kLog, "{} returned {}, will retry in {}s", label, response.status, whole_seconds(delay));
            continue;
        }
        // Redaction comes before the cut: a secret lying across byte 500 would otherwise leave a
        // fragment that no longer matches.
        return RetryHttpError{response.status, error_excerpt(reporting::redact_secrets(text, {}))};
    }
}

bool is_loopback_host(std::string_view host) {
    const std::string bare = strip_brackets(host);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        // The whole 127 block counts as loopback, not just its first address.
        return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // Only the exact name matches; a longer name that merely begins with "localhost" does not.
    return text::to_lower_ascii(bare) == "localhost";
}

std::optional<std::string> url_host_name(std::string_view url) {
    auto host = url_part(url, CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    return host;
}

// Loopback and private network addresses pass, so a server on the user's own machine or network
// can be used.
AppResult<void> validate_remote_server_url(std::string_view url) {
    // The lowered copy serves the scheme test only; the host is read from the URL as given.
    const std::string lowered = text::to_lower(url);
    if (lowered.rfind("http://", 0) != 0 && lowered.rfind("https://", 0) != 0) {
        return tl::unexpected(AppError::command("Invalid URL scheme: only http:// and https:// are allowed"));
    }
    const auto host = url_host_name(url);
    if (!host) return {};
    const std::string bare = strip_brackets(*host);
    const std::string name = text::to_lower_ascii(bare);
    if (refused_ip(bare) || name == "metadata" || name == kGoogleMetadataHost) {
        return tl::unexpected(AppError::command(fmt::format(
            "Refusing server address '{}': cloud-metadata and unspecified addresses are not allowed.", *host)));
    }
    return {};
}

std::string url_origin_for_log(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) return "<invalid-url>";
    const std::string_view scheme = url.substr(0, separator);
    std::string_view authority = url.substr(separator + 3);
    // The authority ends at the path, the query or the fragment, whichever comes first.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The path is already cut off, so an "@" inside it cannot be mistaken for the end of the user
    // information. Searching from the back also drops user information that itself contains an
    // "@".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return fmt::format("{}://{}", scheme, authority);
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The order of the tests decides the reason given: loopback wins over everything, and plain http
// to another host with checks off is reported as WithheldUnverified, not WithheldCleartext.
CredentialRoute credential_route(std::string_view url, bool certificate_checks) {
    const auto host = url_host_name(url);
    if (host && is_loopback_host(*host)) return CredentialRoute::Send;
    if (!certificate_checks) return CredentialRoute::WithheldUnverified;
    const auto scheme = url_part(url, CURLUPART_SCHEME);
    if (host && scheme && *scheme == "https") return CredentialRoute::Send;
    return CredentialRoute::WithheldCleartext;
}

AppResult<std::string> resolve_check_api_key(const Json& params, std::string_view secret_key) {
    const auto key = router::optional_str(params, "api_key");
    if (!key) return tl::unexpected(key.error());
    // A value beginning with the mask is the displayed form coming back unchanged, not a new key,
    // so the stored secret is tested instead.
    if (*key && !(*key)->empty() && (*key)->rfind(kMaskedSecretPrefix, 0) != 0) return **key;
    return keyring::get_secret_setting(secret_key);
}

Json failed_check(ErrorCode code, std::string error, std::optional<long> http_status) {
    Json answer{{"success", false}, {"error", std::move(error)}, {"code", error_code_name(code)}};
    // The field is left out, not set to null, when no response arrived.
    if (http_status) answer["http_status"] = *http_status;
    return answer;
}

// Decides on the status first, so a 2xx counts as a valid key even if reading the body failed. A
// redirect status that reaches this point is reported as a failure.
Json probe_api_key(const PreparedRequest& prepared, std::string_view label) {
    HttpSendResult sent = prepared.client.send(prepared.request, kMaxResponseBytes);
    if (!sent.response) return failed_check(ErrorCode::Network, describe_send_error(*sent.error));
    const HttpResponse& response = *sent.response;
    const long status = response.status;
    if (status >= 200 && status <= 299) {
        const auto elapsed = static_cast<std::uint64_t>(response.head_elapsed().count());
        log::info(kLog, "{} API key valid: HTTP {} ({}ms)", label, status, elapsed);
        return Json{{"success", true}, {"http_status", status}, {"elapsed_ms", elapsed}};
    }
    if (status == 401 || status == 403) {
        return failed_check(ErrorCode::Service, fmt::format("Invalid API key (HTTP {})", status), status);
    }
    // An unreadable or oversized body becomes empty text here; the answer then still names the
    // status instead of the read error.
    const std::string body = read_body_capped(response, prepared.request).value_or(std::string());
    return failed_check(ErrorCode::Service, fmt::format("HTTP {}: {}", status, error_excerpt(body)), status);
}

// `seconds` matters only for a time-out, whose own message is dropped; the other kinds quote the
// error's message.
std::string describe_send_error(const SendError& error, std::optional<std::uint64_t> seconds) {
    switch (error.kind) {
        case SendErrorKind::Timeout:
            return seconds ? fmt::format("Connection timed out after {}s", *seconds) : "Connection timed out";
        case SendErrorKind::Connect:
            return fmt::format("Connection failed: {}", error.message);
        default:
            return fmt::format("Request failed: {}", error.message);
    }
}

}  // namespace brimvale::engine::http
