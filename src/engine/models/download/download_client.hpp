#pragma once
// The HTTP client of model downloads, over libcurl: user agent "Brimvale/1.0",
// 30 s to connect, a body slower than 1 KB/s for 60 s given up (no limit on
// a whole download), https only unless the user
// turned certificate checks off for this download, and redirects decided by
// our own policy (curl follows none): only https addresses on the hub, its
// short domain's subdomains or the mirror are followed, at most five.
// Log target `brimvale_lib::engine::models::download`.

#include "errors/app_error.hpp"
#include "engine/models/download/endpoints.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::engine::models::download {

inline constexpr std::string_view kDownloadUserAgent = "Brimvale/1.0";
inline constexpr auto kDownloadConnectTimeout = std::chrono::seconds(30);
// A request without a body (HEAD) ends within this.
inline constexpr auto kDownloadTotalTimeout = std::chrono::seconds(1800);
// A body is given up when it arrives slower than this for the whole window:
// a slow link still completes a large model, a stalled one ends.
inline constexpr long kDownloadLowSpeedBytesPerSecond = 1024;
inline constexpr auto kDownloadLowSpeedWindow = std::chrono::seconds(60);

// Tests: a shorter low-speed window (nothing: back to kDownloadLowSpeedWindow).
void set_download_low_speed_window_for_testing(std::optional<std::chrono::seconds> window);
inline constexpr std::size_t kMaxRedirects = 5;

// The settings every request of one download shares.
struct DownloadClient {
    bool insecure = false;
    DownloadEndpoints endpoints;
};

// Engine "Failed to build HTTP client: <error>" when the TLS layer cannot be
// set up. With `insecure` logs the WARN line of the bypass.
AppResult<DownloadClient> build_download_client(bool insecure);

enum class RedirectDecision { Follow, Stop, TooMany };

// `visited` counts the first request's address and every earlier redirect
// target. More than kMaxRedirects visited: TooMany; a scheme other than https,
// a private, loopback or link-local address, "localhost" or a metadata host:
// Stop; the hub host, a subdomain of the hub or of its short domain, or the
// mirror host: Follow; anything else: Stop.
RedirectDecision download_redirect_policy(const std::string& next_url, std::size_t visited,
                                          const DownloadEndpoints& endpoints);

// "<code> <reason phrase>" ("404 Not Found"; "<unknown status code>" in place
// of a phrase the code has none of).
std::string http_status_text(long status);

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // The first header of that name (case-insensitive), value trimmed.
    std::optional<std::string> header(std::string_view name) const;
};

struct StreamHandlers {
    // The final response's head (a redirect the policy stopped at included).
    // Answer false to read no body.
    std::function<bool(const ResponseHead&)> on_head;
    // One body chunk; answer false to abort the transfer (a write failure).
    std::function<bool(std::string_view chunk)> on_chunk;
    // Polled while waiting for the answer and between chunks.
    std::function<bool()> cancelled;
};

enum class StreamEnd {
    Complete,       // the body was read to its end
    StoppedAtHead,  // on_head answered false
    ChunkRefused,   // on_chunk answered false
    Cancelled,      // `cancelled` answered true
    RequestFailed,  // no head: connection, TLS, time-out, too many redirects
    StreamFailed,   // the body broke off after the head
};

struct StreamOutcome {
    StreamEnd end = StreamEnd::Complete;
    std::string error;  // RequestFailed and StreamFailed
    // What the transfer library said went wrong, where a caller words it:
    // no answer within the time allowed, or a host name that did not resolve.
    bool timed_out = false;
    bool host_unknown = false;
};

// GET `url` with the extra request headers ("Name: value"), following the
// redirect policy, streaming the body to the handlers.
// The reason of a failed transfer: timed out, host unknown, or none.
AppErrorReason transfer_reason(const StreamOutcome& outcome);
// A failed transfer as an engine error with `text`: coded network, with its
// reason where the transfer library gave one.
AppError transfer_failure(const StreamOutcome& outcome, std::string text);

StreamOutcome stream_get(const DownloadClient& client, const std::string& url,
                         const std::vector<std::string>& request_headers, const StreamHandlers& handlers);

// HEAD `url` under the same redirect policy: the final answer's head, or the
// transport error's text ("cancelled" when `cancelled` answered true).
tl::expected<ResponseHead, std::string> head_request(const DownloadClient& client, const std::string& url,
                                                     const std::function<bool()>& cancelled = {});

}  // namespace brimvale::engine::models::download
