#pragma once
// The connection checks of the settings pages: `test_remote_server`,
// `test_openai_key` and `test_yandex_key`. Each makes exactly one request
// (no retries), changes nothing, and answers a check result object
// {success, http_status?, error?, response?, elapsed_ms?}; an unreachable
// service is a result, not an error. Parameters the user typed but did not
// save come first; the saved settings are the fallback. Blocking.

#include "errors/app_error.hpp"
#include "engine/http/http_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace brimvale::engine::api_engines {

// The remote server check never waits longer than this for its request.
inline constexpr std::uint64_t kRemoteCheckMaxTimeoutSecs = 30;
inline constexpr auto kKeyCheckTimeout = std::chrono::seconds(15);
// The Yandex key check's sample: 0.1 s of silence at 16 kHz.
inline constexpr std::size_t kYandexCheckSilenceSamples = 1600;

AppResult<nlohmann::json> test_remote_server(const nlohmann::json& params);
// The GET of `test_remote_server` for `url`: its health URL, the time-out,
// and the bearer token `key` only where it may go (else a warning is logged).
http::HttpRequest remote_health_request(const std::string& url, const std::string& key, bool skip_certificate_checks,
                                  std::uint64_t timeout_secs);
AppResult<nlohmann::json> test_openai_key(const nlohmann::json& params);
AppResult<nlohmann::json> test_yandex_key(const nlohmann::json& params);

}  // namespace brimvale::engine::api_engines
