#pragma once
// The model hub's listing requests: the client they are sent with and the
// form encoding of their query values.

#include "errors/app_error.hpp"
#include "engine/http/http_client.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace brimvale::engine::models {

inline constexpr auto kHubConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kHubRequestTimeout = std::chrono::seconds(15);

// A client of its own (not the services' shared one): https only,
// certificates always verified (the download's check bypass never applies),
// no redirects followed, no limit on idle pooled connections, 10 s to
// connect and 15 s per request. It talks to the configured hub endpoints
// (the test resolve list and CA file included). Engine "Failed to build HTTP
// client: <error>" when the library cannot be set up.
AppResult<http::HttpClient> build_hub_http_client();

// Letters, digits, "-", ".", "_" and "~" as they are, a blank as "+", every
// other byte as "%" and two upper-case hexadecimal digits.
std::string url_encode_query(std::string_view text);

}  // namespace brimvale::engine::models
