/*
 * Sets up the HTTP client for hub listing requests from fixed limits and the shared download
 * endpoints, and separately encodes text for use as a query value in such requests.
 */
#include "engine/models/hub_client.hpp"

#include "engine/models/download/endpoints.hpp"

#include <limits>
#include <variant>

namespace brimvale::engine::models {

AppResult<http::HttpClient> build_hub_http_client() {
    const auto& endpoints = download::download_endpoints();
    http::HttpClientConfig config;
    config.connect_timeout = kHubConnectTimeout;
    config.default_timeout = kHubRequestTimeout;
    config.verify_certificates = true;
    config.max_idle_per_host = std::numeric_limits<std::size_t>::max();
    config.protocols = "https";
    config.resolve = endpoints.resolve;
    config.ca_file = endpoints.ca_file;
    auto built = http::HttpClient::build(std::move(config));
    // The build result holds either an error text or the client, so once the error is ruled out
    // the std::get below cannot throw.
    if (auto* error = std::get_if<std::string>(&built))
        return tl::unexpected(AppError::engine("Failed to build HTTP client: " + *error));
    return std::get<http::HttpClient>(std::move(built));
}

std::string url_encode_query(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative, which would make the shift below index outside kHex. As an
        // unsigned byte, 0xC3 splits into 12 and 3 and becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) out.push_back(c);
        else if (byte == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace brimvale::engine::models
