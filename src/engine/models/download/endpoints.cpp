/*
 * Holds the addresses that downloads start from and builds or takes apart URLs based on them. The
 * first call of download_endpoints builds one immutable object from the defaults and the knobs and
 * keeps it in a mutex-guarded slot; hub_file_url and rebase_hub_url read it from there. Replacing
 * it retires the old object instead of freeing it, so references handed out earlier stay valid.
 */
#include "engine/models/download/endpoints.hpp"

#include "runtime/test_knobs.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace brimvale::engine::models::download {
namespace {

constexpr std::string_view kMetadataHostShort = "metadata";
constexpr std::string_view kMetadataHostQualified = "metadata.google.internal";

// Empty items are dropped and spaces are kept: "a,,b" gives "a" and "b".
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The bound includes text.size() because a trailing comma leaves start exactly there; that
    // round finds no comma, adds nothing and ends the loop.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        if (end > start) items.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// Strips every trailing slash, since the URL builders add their own "/" after the base.
std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

DownloadEndpoints from_knobs() {
    const TestKnobs knobs = read_test_knobs();
    auto endpoints = make_download_endpoints(knobs.hub_base.value_or(std::string(kDefaultHubBase)),
                                             knobs.hub_short_domain.value_or(std::string(kDefaultHubShortDomain)),
                                             knobs.mirror_base.value_or(std::string(kDefaultMirrorBase)));
    if (knobs.resolve) endpoints.resolve = split_list(*knobs.resolve);
    // An empty knob counts as unset, so ca_file holds a value only when there is a path to use.
    if (knobs.ca_file && !knobs.ca_file->empty()) endpoints.ca_file = std::filesystem::path(*knobs.ca_file);
    return endpoints;
}

struct EndpointSlot {
    std::mutex lock;
    std::shared_ptr<const DownloadEndpoints> current;
    // The endpoints a test replaced, kept alive: download_endpoints()
    // answered references to them.
    std::vector<std::shared_ptr<const DownloadEndpoints>> retired;
};

EndpointSlot& slot() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive at once.
    static EndpointSlot s;
    return s;
}

}  // namespace

DownloadEndpoints make_download_endpoints(std::string hub_base, std::string hub_short_domain,
                                          std::string mirror_base) {
    DownloadEndpoints e;
    e.hub_base = without_trailing_slash(std::move(hub_base));
    e.hub_short_domain = std::move(hub_short_domain);
    e.mirror_base = without_trailing_slash(std::move(mirror_base));
    // The hosts come from the stripped bases. A base that url_parts cannot read leaves its host
    // empty and raises no error.
    if (auto hub = url_parts(e.hub_base)) e.hub_host = hub->host;
    if (auto mirror = url_parts(e.mirror_base)) e.mirror_host = mirror->host;
    e.metadata_hosts = {std::string(kMetadataHostShort), std::string(kMetadataHostQualified)};
    return e;
}

const DownloadEndpoints& download_endpoints() {
    auto& s = slot();
    // The lock covers the check and the build, so two first callers cannot each create an object.
    // It is gone once the reference is returned; the retired list is what keeps that reference
    // good.
    std::lock_guard hold(s.lock);
    if (!s.current) s.current = std::make_shared<const DownloadEndpoints>(from_knobs());
    // Replaced endpoints are only ever swapped by tests between downloads.
    return *s.current;
}

void set_download_endpoints_for_testing(std::optional<DownloadEndpoints> endpoints) {
    auto& s = slot();
    std::lock_guard hold(s.lock);
    if (s.current) s.retired.push_back(s.current);
    // A null pointer makes the next download_endpoints call read the knobs again.
    s.current = endpoints ? std::make_shared<const DownloadEndpoints>(std::move(*endpoints)) : nullptr;
}

std::string encode_url_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // A plain char may be signed, and a byte such as 0xC3 would then give a negative table
        // index below.
        const auto byte = static_cast<unsigned char>(c);
        // RFC 3986 unreserved characters, and "/" between segments.
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
                           byte == '/';
        if (plain) {
            out.push_back(c);
        } else {
            // A space is 0x20, so the two halves 2 and 0 give "%20". A "%" is encoded as well, so
            // an already encoded path comes out encoded twice: "%20" becomes "%2520".
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

std::string hub_file_url(std::string_view repo, std::string_view file) {
    return download_endpoints().hub_base + "/" + encode_url_path(repo) + "/resolve/main/" + encode_url_path(file);
}

std::string rebase_hub_url(std::string_view url) {
    // The closing "/" keeps a longer host name that merely begins with the hub's from matching.
    const std::string prefix = std::string(kDefaultHubBase) + "/";
    if (!url.starts_with(prefix)) return std::string(url);
    // Cutting at prefix.size() - 1 keeps the "/" in the result, as hub_base has none at its end.
    return download_endpoints().hub_base + std::string(url.substr(prefix.size() - 1));
}

std::optional<UrlParts> url_parts(const std::string& url) {
    // The handle is released on every return path, while each string from curl_url_get has to be
    // freed with curl_free after it is copied.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* value = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &value, 0) != CURLUE_OK) return std::nullopt;
    parts.scheme = value;
    curl_free(value);
    if (curl_url_get(handle.get(), CURLUPART_HOST, &value, 0) != CURLUE_OK) return std::nullopt;
    parts.host = value;
    curl_free(value);
    // libcurl gives an IPv6 host in brackets; "[::1]" becomes "::1" here.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    return parts;
}

}  // namespace brimvale::engine::models::download
