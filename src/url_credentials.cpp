#include "url_credentials.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace brimvale::url_credentials {
namespace {

constexpr std::string_view kMask = "****";
constexpr std::array<std::string_view, 9> kSecretQueryNames = {
    "token", "access_token", "api_key", "apikey", "key", "password", "secret", "sig", "signature"};

bool is_secret_query_name(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(kSecretQueryNames.begin(), kSecretQueryNames.end(), lower) != kSecretQueryNames.end();
}

// The query "a=1&token=x" with secret values masked.
std::string mask_query(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && eq + 1 < pair.size() && is_secret_query_name(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1)).append(kMask);
        } else {
            out.append(pair);
        }
        if (end == query.size()) break;
        out += '&';
        start = end + 1;
    }
    return out;
}

}  // namespace

bool is_url_setting_key(std::string_view key) { return key == "remote_server_url" || key == "llm_base_url"; }

std::string mask_url_credentials(std::string_view url) {
    std::string out;
    std::size_t rest = 0;
    // The authority begins after "://" and ends at the first "/", "?" or "#".
    if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const std::size_t host_start = scheme_end + 3;
        const std::size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
        const std::string_view authority = url.substr(host_start, host_end - host_start);
        out.append(url.substr(0, host_start));
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view user_info = authority.substr(0, at);
            const std::size_t colon = user_info.find(':');
            if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
                out.append(user_info.substr(0, colon + 1)).append(kMask);
            } else {
                out.append(user_info);
            }
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        rest = host_end;
    }
    const std::size_t query_start = url.find('?', rest);
    if (query_start == std::string_view::npos) {
        out.append(url.substr(rest));
        return out;
    }
    const std::size_t fragment = std::min(url.find('#', query_start), url.size());
    out.append(url.substr(rest, query_start + 1 - rest));
    out.append(mask_query(url.substr(query_start + 1, fragment - query_start - 1)));
    out.append(url.substr(fragment));
    return out;
}

std::string keep_stored_url_if_masked(std::string_view incoming, std::string_view stored) {
    const std::string masked = mask_url_credentials(stored);
    if (incoming == masked && masked != stored) return std::string(stored);
    return std::string(incoming);
}

}  // namespace brimvale::url_credentials
