#pragma once
// The HTTP/1.1 client of the services: one request at a time per call, over
// libcurl with OpenSSL. A client is a cheap handle; copies share one pool of
// idle connections (at most `max_idle_per_host` per scheme, host and port,
// each closed once it has been idle for `idle_timeout`). Redirects are never
// followed: a 3xx answer reaches the caller as it came. Only http and https
// are spoken. Response bodies are read under a byte cap while they arrive,
// so a larger answer never sits in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale::engine::http {

using Clock = std::chrono::steady_clock;

struct HttpClientConfig {
    // Nothing: the library's own default (the request's time-out still bounds it).
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Applies to every request that sets no time-out of its own.
    std::optional<std::chrono::milliseconds> default_timeout;
    bool verify_certificates = true;
    std::size_t max_idle_per_host = 4;
    std::chrono::seconds idle_timeout{60};
    // "http,https", or "https" for a client that must never speak plain HTTP.
    std::string protocols = "http,https";
    // Automated runs only: curl resolve entries ("host:port:address") and a
    // PEM file trusted in place of the system store.
    std::vector<std::string> resolve;
    std::optional<std::filesystem::path> ca_file;
};

// One part of a multipart form body.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The whole request, connection included; nothing: the client's default.
    std::optional<std::chrono::milliseconds> timeout;
    // Sent as it is (with the caller's Content-Type header) unless `form` is set.
    std::string body;
    // A multipart/form-data body with the parts in this order.
    std::optional<std::vector<FormPart>> form;
};

enum class SendErrorKind { Timeout, Connect, Cancelled, Other };

// Sending failed before a whole response head arrived.
struct SendError {
    SendErrorKind kind = SendErrorKind::Other;
    std::string message;
};

// Why the body of an arrived response is missing.
struct BodyTooLarge {
    std::uint64_t bytes = 0;  // the announced length, or the running total at the chunk that passed the cap
};
struct BodyReadFailed {
    std::string message;
};
using BodyError = std::variant<BodyTooLarge, BodyReadFailed>;

struct HttpResponse {
    long status = 0;
    // Header names lower-cased, in arrival order; only the final response's.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes, at most the cap
    std::optional<BodyError> body_error;
    // When the request was handed to the library and when the final
    // response's head had arrived.
    Clock::time_point sent_at;
    Clock::time_point head_at;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view lower_name) const;
    std::chrono::milliseconds head_elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(head_at - sent_at);
    }
};

struct HttpSendResult {
    std::optional<HttpResponse> response;
    std::optional<SendError> error;  // set exactly when response is not
};

class HttpClient {
public:
    // Builds the client; the text says why when the library cannot be set up.
    static std::variant<HttpClient, std::string> build(HttpClientConfig config);

    // Sends `request` and reads the answer's body up to `body_cap` bytes.
    // A stop request on `stop` aborts the transfer (SendErrorKind::Cancelled).
    // Blocks the calling thread until the answer is in.
    HttpSendResult send(const HttpRequest& request, std::uint64_t body_cap,
                        std::stop_token stop = {}) const;

    const HttpClientConfig& config() const;

private:
    struct Pool;
    explicit HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

}  // namespace brimvale::engine::http
