/*
 * Performs blocking HTTP requests with libcurl and reuses connections between them. A send parses
 * the URL into an origin, borrows an idle handle for that origin from the pool, configures it,
 * runs the transfer and gives the handle back. While it runs, the callbacks fill a Transfer on the
 * sender's stack with status, headers and body, and stop it on the byte cap or a stop request. The
 * arrival of the final response head decides the result: before it a failure is a SendError, after
 * it the response is returned and a failure becomes its body error. Copies of a client share the
 * pool, whose mutex guards the idle handles but is not held during a transfer.
 */
#include "engine/http/http_client.hpp"

#include "runtime/crypto_provider.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

namespace brimvale::engine::http {
namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim_ows(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    // Header lines arrive with their line ending, which this strips along with the blanks around
    // the value.
    return std::string(s.substr(first, last - first + 1));
}

// Owns a parsed URL for the length of one transfer.
struct UrlHandle {
    // May be null when memory runs out; send checks it before use. Copying is deleted because two
    // owners would free the same handle twice.
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        // The text belongs to libcurl's allocator, so it is copied out and released with
        // curl_free.
        curl_free(text);
        return out;
    }
};

// Everything one transfer collects from the library's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    std::uint64_t cap = 0;
    std::stop_token stop;
    HttpResponse response;
    // Set at the blank line that ends the final head; send uses it to choose between a response
    // and a SendError.
    bool head_done = false;
    // Tells send that the transfer was ended on purpose, so that curl's resulting write error does
    // not replace BodyTooLarge.
    bool aborted_by_cap = false;
};

// Called by libcurl once per header line, the closing blank line included. Returning anything but
// the number of bytes received aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response head (an interim 1xx answer may have come before).
        t.response.headers.clear();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // After a 103, for example, the head is not done yet: the next "HTTP/" line clears the
        // interim headers and the final answer is collected afresh.
        if (status >= 100 && status < 200) return n;  // interim answer; the real one follows
        t.response.status = status;
        t.response.head_at = Clock::now();
        t.head_done = true;
        curl_off_t announced = -1;
        // The announced length is -1 when the server gives none; on_body then enforces the cap
        // alone. A length equal to the cap passes. As head_done is already set, a refusal here
        // still delivers the status and headers.
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced >= 0 && static_cast<std::uint64_t>(announced) > t.cap) {
            t.response.body_error = BodyTooLarge{static_cast<std::uint64_t>(announced)};
            t.aborted_by_cap = true;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Splitting at the first colon keeps later ones in the value: "X-Time: 12:30" becomes
        // "x-time" and "12:30".
        t.response.headers.emplace_back(lower_ascii(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::uint64_t total = t.response.body.size() + static_cast<std::uint64_t>(n);
    // Checked before appending, so the body stays within the cap. With a cap of 10 and 8 bytes
    // held, a chunk of 4 reports 12 and leaves the 8 in place.
    if (total > t.cap) {
        t.response.body_error = BodyTooLarge{total};
        t.aborted_by_cap = true;
        return 0;
    }
    t.response.body.append(data, n);
    return n;
}

// libcurl calls this repeatedly during a transfer, also while no data flows. A non-zero answer
// aborts with CURLE_ABORTED_BY_CALLBACK, which kind_of maps to Cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    return t.stop.stop_requested() ? 1 : 0;
}

// Applies to failures before the final head. Connect also covers name resolution and the TLS
// handshake, whereas a connection attempt that runs out of time is a Timeout.
SendErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return SendErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return SendErrorKind::Connect;
        case CURLE_ABORTED_BY_CALLBACK:
            return SendErrorKind::Cancelled;
        default:
            return SendErrorKind::Other;
    }
}

// The library's error buffer says more than the code's generic text.
std::string error_text(CURLcode code, const char* detail) {
    std::string text = (detail && *detail) ? std::string(detail) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Marks failures found before a transfer starts, such as a malformed URL.
std::string builder_error(std::string_view what) { return "builder error: " + std::string(what); }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        // The comparison is exact and stored names are lower-cased, so asking for "Content-Type"
        // finds nothing.
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

// Idle easy handles by origin. Each handle keeps at most one live
// connection, so the idle handles of an origin are its idle connections.
struct HttpClient::Pool {
    struct Idle {
        CURL* easy;
        Clock::time_point since;
    };

    explicit Pool(HttpClientConfig c) : config(std::move(c)) {}
    // Takes no lock: the pool is destroyed with the last client sharing it, when no client is left
    // to use it.
    ~Pool() {
        for (auto& [origin, handles] : idle) {
            for (const Idle& h : handles) curl_easy_cleanup(h.easy);
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    CURL* acquire(const std::string& origin) {
        {
            std::lock_guard hold(lock);
            drop_expired(Clock::now());
            auto found = idle.find(origin);
            if (found != idle.end() && !found->second.empty()) {
                // Takes the most recently used handle, leaving the older ones at the front to
                // expire. Once popped it belongs to the caller until release.
                CURL* easy = found->second.back().easy;
                found->second.pop_back();
                curl_easy_reset(easy);  // keeps the live connection
                return easy;
            }
        }
        // Runs outside the lock, so other senders need not wait for it. The result may be null,
        // which send checks.
        return curl_easy_init();
    }

    void release(const std::string& origin, CURL* easy) {
        // Forget the finished transfer's callbacks and buffers; the live
        // connection stays with the handle.
        curl_easy_reset(easy);
        std::lock_guard hold(lock);
        // Read under the lock, so handles are queued in order of time and the front one is the
        // oldest; drop_expired relies on that.
        const Clock::time_point now = Clock::now();
        drop_expired(now);
        auto& handles = idle[origin];
        // With the default of 4, a fifth idle handle for the same origin is closed here, and its
        // connection with it.
        if (handles.size() >= config.max_idle_per_host) {
            curl_easy_cleanup(easy);
            return;
        }
        handles.push_back({easy, now});
    }

    // REQUIRES: lock held.
    void drop_expired(Clock::time_point now) {
        // Sweeps all origins, not just the one in use, and erases emptied entries so that the map
        // does not grow with every origin ever contacted. Each queue is cleared from the front up
        // to the first handle still young enough.
        for (auto it = idle.begin(); it != idle.end();) {
            auto& handles = it->second;
            while (!handles.empty() && now - handles.front().since >= config.idle_timeout) {
                curl_easy_cleanup(handles.front().easy);
                handles.pop_front();
            }
            it = handles.empty() ? idle.erase(it) : std::next(it);
        }
    }

    // Constant after construction, so send may read it without the lock.
    const HttpClientConfig config;
    std::mutex lock;
    std::map<std::string, std::deque<Idle>> idle;
};

std::variant<HttpClient, std::string> HttpClient::build(HttpClientConfig config) {
    // Must come before the first curl handle, because curl_easy_init also runs libcurl's global
    // set-up if nothing has done so yet. The probe makes a failure show here instead of in the
    // first send.
    ensure_crypto_provider();
    CURL* probe = curl_easy_init();
    if (!probe) return std::string("the HTTP library could not be initialised");
    curl_easy_cleanup(probe);
    return HttpClient(std::make_shared<Pool>(std::move(config)));
}

const HttpClientConfig& HttpClient::config() const { return pool_->config; }

HttpSendResult HttpClient::send(const HttpRequest& request, std::uint64_t body_cap, std::stop_token stop) const {
    auto fail = [](SendErrorKind kind, std::string message) {
        return HttpSendResult{std::nullopt, SendError{kind, std::move(message)}};
    };

    if (stop.stop_requested()) return fail(SendErrorKind::Cancelled, "request cancelled");
    UrlHandle url;
    if (!url.url) return fail(SendErrorKind::Other, builder_error("out of memory"));
    if (const CURLUcode rc = curl_url_set(url.url, CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
        return fail(SendErrorKind::Other, builder_error(curl_url_strerror(rc)));
    }
    const auto scheme = url.part(CURLUPART_SCHEME);
    const auto host = url.part(CURLUPART_HOST);
    // The flag fills in the scheme's port, so an https URL without a port and one with 443 share
    // the same pool entry.
    const auto port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || (*scheme != "http" && *scheme != "https")) {
        return fail(SendErrorKind::Other, builder_error("URL scheme is not http or https"));
    }
    const std::string origin = *scheme + "://" + *host + ":" + port.value_or("");

    // From a successful acquire to the release below there is no early return; one added between
    // them would leak the handle.
    CURL* easy = pool_->acquire(origin);
    if (!easy) return fail(SendErrorKind::Other, builder_error("out of memory"));

    Transfer t;
    t.easy = easy;
    t.cap = body_cap;
    t.stop = std::move(stop);
    char detail[CURL_ERROR_SIZE] = {};

    const HttpClientConfig& cfg = pool_->config;
    // curl uses this URL object without copying it, so `url` must live until the transfer has
    // ended.
    curl_easy_setopt(easy, CURLOPT_CURLU, url.url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, cfg.protocols.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which are unsafe in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Keeps each handle to one cached connection, so that the pool's limit on handles is also its
    // limit on idle connections.
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(cfg.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, cfg.verify_certificates ? 1L : 0L);
    // 2 is the value that makes curl match the certificate against the host name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, cfg.verify_certificates ? 2L : 0L);
    if (cfg.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, cfg.ca_file->c_str());
    curl_slist* resolve = nullptr;
    for (const auto& entry : cfg.resolve) resolve = curl_slist_append(resolve, entry.c_str());
    if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    if (cfg.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout->count()));
    if (const auto timeout = request.timeout ? request.timeout : cfg.default_timeout) {
        // curl reads 0 as no time-out at all, so a time-out of 0 or less becomes 1 ms.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // Despite its name this switches the progress callback on; without it a stop request would go
    // unnoticed during the transfer.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "name:" with nothing after it would make curl drop the header;
        // "name;" is its way of sending one with an empty value.
        headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    // Bodies go at once; no interim "100 Continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_mime* mime = nullptr;
    if (request.form) {
        mime = curl_mime_init(easy);
        for (const FormPart& part : *request.form) {
            curl_mimepart* p = curl_mime_addpart(mime);
            curl_mime_name(p, part.name.c_str());
            // The explicit size lets a part hold zero bytes, as audio data does.
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    } else if (request.method == "POST" || !request.body.empty()) {
        // A POST with an empty body comes here too and announces length 0. curl does not copy the
        // body, so `request` must stay unchanged until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "GET" && request.method != "POST") {
        // Replaces just the method word; a PUT with a body is otherwise sent the way a POST is.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    t.response.sent_at = Clock::now();
    const CURLcode rc = curl_easy_perform(easy);

    // The buffer is on this stack frame while the handle may live on in the pool. The text already
    // in it stays available to error_text.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    // The form and the lists are in use until the transfer ends, and the form is tied to the
    // handle, so they are freed after the one and before release can close the other.
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    // Another thread may take the handle from here on, so `easy` must not be touched again.
    pool_->release(origin, easy);

    if (t.head_done) {
        // A time-out halfway through the body, for example, returns the status, the headers and
        // the bytes read so far with BodyReadFailed. A BodyTooLarge set by a callback is left as
        // it is.
        if (rc != CURLE_OK && !t.aborted_by_cap && !t.response.body_error) {
            t.response.body_error = BodyReadFailed{error_text(rc, detail)};
        }
        return HttpSendResult{std::move(t.response), std::nullopt};
    }
    if (rc == CURLE_OK) return fail(SendErrorKind::Other, "no response head received");
    return fail(kind_of(rc), error_text(rc, detail));
}

}  // namespace brimvale::engine::http
