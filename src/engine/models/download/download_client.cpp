/*
 * Performs GET and HEAD requests through libcurl and follows redirects itself, so that each new
 * address passes download_redirect_policy first. perform() sets up a fresh handle and Transfer for
 * each address; libcurl's callbacks collect the head, and the blank line that ends it leads to a
 * redirect, a stop or the caller's on_head. Body data reaches on_chunk only after on_head has
 * accepted. The callbacks stop a transfer by returning a failure value and leave a flag in
 * Transfer, which perform() reads before libcurl's own result code to choose the StreamEnd.
 */
#include "engine/models/download/download_client.hpp"

#include "runtime/crypto_provider.hpp"
#include "log/log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace brimvale::engine::models::download {
namespace {

// The low-speed window in force; tests shorten it.
std::atomic<long> g_low_speed_window_s{static_cast<long>(kDownloadLowSpeedWindow.count())};

std::chrono::seconds low_speed_window() { return std::chrono::seconds(g_low_speed_window_s.load()); }

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models::download";

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// True only for a real subdomain. With the domain "b.c", "a.b.c" passes, while "xab.c" has no dot
// at the boundary and "b.c" itself is too short, so callers compare the domain itself separately.
bool ends_with_label(std::string_view host, std::string_view domain) {
    return !domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. A prefix
    // of 12 gives 0xFFF00000, so 0xAC1F0001 falls in the network 0xAC100000 and 0xAC200001 does
    // not.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == (network & mask);
}

// True for the addresses a redirect must never reach: loopback, unspecified,
// private, link-local and unique-local ranges.
bool is_refused_ip(const std::string& host, bool& is_ip) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        is_ip = true;
        // inet_pton stores network byte order; the conversion lets the ranges be written as
        // ordinary hex numbers on any machine.
        const std::uint32_t a = ntohl(v4.s_addr);
        return in_v4(a, 0x7F000000, 8) || a == 0 || in_v4(a, 0x0A000000, 8) || in_v4(a, 0xAC100000, 12) ||
               in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xA9FE0000, 16);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        is_ip = true;
        static const in6_addr any = IN6ADDR_ANY_INIT;
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        const auto* b = v6.s6_addr;
        // The first mask accepts the leading bytes FC and FD, the unique-local range. The second
        // pair accepts FE followed by 80 to BF, which is link-local.
        return std::memcmp(&v6, &any, sizeof v6) == 0 || std::memcmp(&v6, &loopback, sizeof v6) == 0 ||
               (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
    }
    is_ip = false;
    return false;
}

// Setting a URL on a handle that already holds one makes libcurl resolve it against the first, so
// the base must be set before the location. From the path /a/b, the location "c" becomes /a/c and
// an absolute location replaces everything. Text that libcurl cannot parse gives nullopt.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* joined = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK) return std::nullopt;
    std::string out(joined);
    // The joined string belongs to libcurl and needs curl_free, so it is copied first.
    curl_free(joined);
    return out;
}

void ensure_curl() {
    // curl_global_init has to finish before other libcurl work; call_once makes concurrent first
    // callers wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer of one address: the head as it arrives, the redirect decision
// and the hand-over to the caller's handlers.
struct Transfer {
    // Both pointers are borrowed from the arguments of perform(), which outlive the transfer.
    const DownloadClient* client = nullptr;
    const StreamHandlers* handlers = nullptr;
    std::string url;
    // Counts the addresses requested so far, this one included, so it is 1 for the first request.
    std::size_t visited = 1;
    ResponseHead head;
    // Together these two flags separate three outcomes: no complete head yet, a head that was
    // refused or redirected, and an accepted head whose body may follow.
    bool head_done = false;
    bool head_accepted = false;
    bool chunk_refused = false;
    bool cancelled = false;
    bool too_many = false;
    std::optional<std::string> redirect_to;

    // False stops the transfer.
    bool finish_head(CURL* curl) {
        head_done = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        if (head.status >= 300 && head.status < 400) {
            if (auto location = head.header("location")) {
                const auto next = resolve_location(url, *location);
                // A location that cannot be resolved is treated like a refused target. Stop is not
                // an error at this point: the redirect response goes to on_head like any other,
                // and the caller sees its 3xx status.
                const auto decision = next ? download_redirect_policy(*next, visited, client->endpoints)
                                           : RedirectDecision::Stop;
                if (decision == RedirectDecision::TooMany) {
                    too_many = true;
                    return false;
                }
                if (decision == RedirectDecision::Follow) {
                    // The current transfer ends here, so the redirect's own body is never read and
                    // on_head is not called for it.
                    redirect_to = *next;
                    return false;
                }
            }
        }
        head_accepted = handlers->on_head(head);
        return head_accepted;
    }

    // libcurl calls this once per header line and aborts the transfer if the returned count
    // differs from the length it passed.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            self->head = ResponseHead{};  // a new response (after an interim one)
            return length;
        }
        if (trim(line).empty()) {
            long status = 0;
            curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
            // An interim 1xx head also ends with a blank line. Finishing on it would show the
            // caller a status that is not the final one.
            if (status >= 100 && status < 200) return length;  // interim response
            return self->finish_head(self->curl) ? length : 0;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        // Names are stored in lower case because ResponseHead::header lowers only the name it is
        // asked for.
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "content-length") {
            std::uint64_t n = 0;
            // The length is kept only if every character is a digit; "12a" or an empty value
            // leaves content_length unset, while the raw header is stored either way.
            bool digits = !value.empty();
            for (char c : value) {
                if (c < '0' || c > '9') digits = false;
                else n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (digits) self->head.content_length = n;
        }
        self->head.headers.emplace_back(std::move(name), std::move(value));
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t length = size * count;
        if (!self->head_accepted) return 0;
        // The handler is optional, and calling an empty std::function would throw. Testing before
        // on_chunk means that no further data is handed over once cancellation is seen.
        if (self->handlers->cancelled && self->handlers->cancelled()) {
            self->cancelled = true;
            return 0;
        }
        if (!self->handlers->on_chunk(std::string_view(data, length))) {
            self->chunk_refused = true;
            return 0;
        }
        return length;
    }

    // libcurl also calls this while no data arrives, so a stalled transfer can be cancelled
    // without waiting for the next chunk. A non-zero return aborts.
    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(self_ptr);
        if (self->handlers->cancelled && self->handlers->cancelled()) {
            self->cancelled = true;
            return 1;
        }
        return 0;
    }

    CURL* curl = nullptr;
};

}  // namespace

void set_download_low_speed_window_for_testing(std::optional<std::chrono::seconds> window) {
    // nullopt restores the default window. The value is read when a transfer is set up, so a
    // running one keeps its old window.
    g_low_speed_window_s = static_cast<long>(window.value_or(kDownloadLowSpeedWindow).count());
}

AppResult<DownloadClient> build_download_client(bool insecure) {
    ensure_crypto_provider();
    ensure_curl();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // A libcurl built without TLS reports no SSL version; checking here fails at construction
    // instead of on the first https request.
    if (info == nullptr || info->ssl_version == nullptr)
        return tl::unexpected(AppError::engine("Failed to build HTTP client: no TLS support in libcurl"));
    if (insecure) log::warn(kLogTarget, "SSL verification disabled for model download");
    return DownloadClient{insecure, download_endpoints()};
}

RedirectDecision download_redirect_policy(const std::string& next_url, std::size_t visited,
                                          const DownloadEndpoints& endpoints) {
    // Tested before the target itself, so a chain that is too long is reported as such wherever it
    // points. `visited` starts at 1 and grows with each hop: kMaxRedirects redirects can be
    // followed and the next one is TooMany.
    if (visited > kMaxRedirects) return RedirectDecision::TooMany;
    const auto parts = url_parts(next_url);
    // Applies to insecure clients as well: they may start from an http address, but a redirect has
    // to lead to https.
    if (!parts || lower(parts->scheme) != "https") return RedirectDecision::Stop;
    const std::string host = lower(parts->host);
    bool is_ip = false;
    if (is_refused_ip(host, is_ip)) return RedirectDecision::Stop;
    // A literal address skips the host lists and reaches the final Stop even when it is public, so
    // only host names can be followed.
    if (!is_ip) {
        if (host == "localhost") return RedirectDecision::Stop;
        // Checked before the allowed hosts, so a metadata host stays refused even if it lies under
        // an allowed domain. The host has been lowered, so the endpoint entries must be in lower
        // case to match.
        for (const auto& metadata : endpoints.metadata_hosts)
            if (host == metadata) return RedirectDecision::Stop;
        // The hub host matches itself and its subdomains, the short domain only its subdomains,
        // and the mirror only its exact name.
        if (host == endpoints.hub_host || ends_with_label(host, endpoints.hub_host) ||
            ends_with_label(host, endpoints.hub_short_domain) || host == endpoints.mirror_host)
            return RedirectDecision::Follow;
    }
    return RedirectDecision::Stop;
}

std::string http_status_text(long status) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr std::array<Phrase, 40> kPhrases = {{
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
        {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"}, {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
    }};
    for (const auto& phrase : kPhrases)
        if (phrase.code == status) return fmt::format("{} {}", status, phrase.text);
    // A code outside the table still gives readable text: 418 becomes "418 <unknown status code>".
    return fmt::format("{} <unknown status code>", status);
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    const std::string wanted = lower(name);
    // When a header is repeated, the first one received is returned.
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

namespace {

// One request with our redirect loop; `head_only` sends HEAD and reads no body.
StreamOutcome perform(const DownloadClient& client, const std::string& first_url,
                      const std::vector<std::string>& request_headers, const StreamHandlers& handlers,
                      bool head_only) {
    // DownloadClient can be filled in without build_download_client, so the global setup is
    // ensured here too.
    ensure_curl();
    std::string url = first_url;
    std::size_t visited = 1;
    for (;;) {
        // Each hop gets a new handle and a new Transfer, so no option, header or flag from the
        // previous address carries over. The request headers are attached again for each hop.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return {StreamEnd::RequestFailed, "failed to start a transfer"};
        Transfer transfer;
        transfer.client = &client;
        transfer.handlers = &handlers;
        transfer.url = url;
        transfer.visited = visited;
        transfer.curl = curl.get();

        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
        // curl_slist_append returns the head of the extended list. Releasing first keeps reset
        // from freeing the list that was just extended.
        for (const auto& h : request_headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
        for (const auto& r : client.endpoints.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));

        // Zero-filled so that an empty first character later shows that libcurl wrote no message.
        std::array<char, CURL_ERROR_SIZE> error_buffer{};
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // libcurl copies string options, so the temporary may die at once. It does not copy the
        // two lists or the error buffer, which must live through curl_easy_perform.
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kDownloadUserAgent).c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
                                                           std::chrono::milliseconds(kDownloadConnectTimeout).count()));
        if (head_only) {
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(
                                                        std::chrono::milliseconds(kDownloadTotalTimeout).count()));
        }
        // No total limit for a body: a 3 GB model on a slow link takes hours.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kDownloadLowSpeedBytesPerSecond);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_window().count()));
        // Left to itself, libcurl would follow redirects without consulting
        // download_redirect_policy.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        if (head_only) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        // Keeps libcurl from using signals for timeouts, which would affect the whole process when
        // several threads download.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, client.insecure ? "http,https" : "https");
        if (client.insecure) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        } else if (client.endpoints.ca_file) {
            curl_easy_setopt(h, CURLOPT_CAINFO, client.endpoints.ca_file->c_str());
            // Clears the default certificate directory, so the given file is the only source of CA
            // certificates.
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        // Progress reporting is off by default, and without this on_progress would not be called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

        const CURLcode code = curl_easy_perform(h);
        // The flags are read before `code`, because a callback that stops the transfer makes
        // libcurl report an error as well. Reading the code first would turn a cancellation or a
        // redirect into a failure.
        if (transfer.cancelled) return {StreamEnd::Cancelled, {}};
        if (transfer.too_many) return {StreamEnd::RequestFailed, "too many redirects"};
        if (transfer.redirect_to) {
            url = *transfer.redirect_to;
            ++visited;
            continue;
        }
        // Must follow the redirect test: a followed redirect also leaves the head done but not
        // accepted.
        if (transfer.head_done && !transfer.head_accepted) return {StreamEnd::StoppedAtHead, {}};
        if (transfer.chunk_refused) return {StreamEnd::ChunkRefused, {}};
        if (code == CURLE_OK) return {StreamEnd::Complete, {}};
        std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
        // A failure before the complete head is RequestFailed and one during the body is
        // StreamFailed. Both flags come from the same result code, so at most one of them is true.
        return {transfer.head_done ? StreamEnd::StreamFailed : StreamEnd::RequestFailed, std::move(text),
                code == CURLE_OPERATION_TIMEDOUT,
                code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY};
    }
}

}  // namespace

AppErrorReason transfer_reason(const StreamOutcome& outcome) {
    if (outcome.timed_out) return AppErrorReason::TimedOut;
    if (outcome.host_unknown) return AppErrorReason::HostUnknown;
    return AppErrorReason::Unspecified;
}

AppError transfer_failure(const StreamOutcome& outcome, std::string text) {
    return AppError(AppErrorKind::Engine, transfer_reason(outcome), std::move(text)).with_code(ErrorCode::Network);
}

StreamOutcome stream_get(const DownloadClient& client, const std::string& url,
                         const std::vector<std::string>& request_headers, const StreamHandlers& handlers) {
    return perform(client, url, request_headers, handlers, false);
}

// Success means that a response head arrived, whatever its status: a 404 comes back as a head, and
// the caller must check it. The error text is "cancelled" or the transfer's message.
tl::expected<ResponseHead, std::string> head_request(const DownloadClient& client, const std::string& url,
                                                     const std::function<bool()>& cancelled) {
    ResponseHead head;
    StreamHandlers handlers;
    // Capturing `head` by reference works because perform() returns before the local goes out of
    // scope. The copy is needed since the head passed in belongs to the Transfer.
    handlers.on_head = [&](const ResponseHead& h) {
        head = h;
        return true;
    };
    handlers.on_chunk = [](std::string_view) { return true; };
    handlers.cancelled = cancelled;
    const StreamOutcome outcome = perform(client, url, {}, handlers, true);
    switch (outcome.end) {
        case StreamEnd::Complete:
        // Both handlers above return true, so this and the next case do not arise here; they are
        // listed to keep the switch complete.
        case StreamEnd::StoppedAtHead:
        case StreamEnd::ChunkRefused:
            return head;
        case StreamEnd::Cancelled:
            return tl::unexpected(std::string("cancelled"));
        case StreamEnd::RequestFailed:
        case StreamEnd::StreamFailed:
            break;
    }
    return tl::unexpected(outcome.error);
}

}  // namespace brimvale::engine::models::download
