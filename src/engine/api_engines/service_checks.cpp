/*
 * Tests a configured service by sending it one small request and turning the outcome into a result
 * the settings pages can show. Each test settles its parameters first, then takes a shared HTTP
 * client, builds the request and sends it. Wrongly typed parameters, an unusable URL or a client
 * that cannot be had leave as errors, while a refused key or a bad status is a result with its own
 * text. The remote test judges its answer itself because it needs a JSON health body; the two key
 * tests leave that to the common key probe.
 */
#include "engine/api_engines/service_checks.hpp"

#include "json_limits.hpp"

#include "engine/api_engines/cloud_recognisers.hpp"
#include "engine/http/http_common.hpp"
#include "engine/api_engines/network_scan.hpp"
#include "engine/api_engines/service_origins.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "engine/router/params.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <vector>

namespace brimvale::engine::api_engines {
namespace {

constexpr auto kLog = "brimvale_lib::engine::api_engines::service_checks";

using router::optional_bool;
using router::optional_count;
using router::optional_str;

// The server's own description from its health answer: the string fields
// "model" and "device", cut as the network scan cuts server texts; a field
// that is absent or not a string stays out.
void copy_server_details(const http::Json& health, http::Json& answer) {
    // Expects a JSON object, which the caller has checked. Because only strings get past the test
    // below, the clipping's "unknown" never reaches the answer.
    for (const char* field : {"model", "device"}) {
        const auto it = health.find(field);
        if (it != health.end() && it->is_string()) answer[field] = clip_server_text(&*it);
    }
}

}  // namespace

http::HttpRequest remote_health_request(const std::string& url, const std::string& key, bool skip_certificate_checks,
                                  std::uint64_t timeout_secs) {
    http::HttpRequest request;
    request.url = http::trim_trailing_slashes(url) + "/health";
    request.timeout = std::chrono::seconds(timeout_secs);
    // Without a key there is nothing to withhold, so no warning is logged either.
    if (key.empty()) return request;
    // The second argument says whether certificates are verified, hence the negation. In both
    // withheld cases the request still goes out, only without the key, so a server that demands
    // one may refuse it.
    switch (http::credential_route(url, !skip_certificate_checks)) {
        case http::CredentialRoute::Send:
            request.headers.emplace_back("Authorization", "Bearer " + key);
            break;
        case http::CredentialRoute::WithheldUnverified:
            log::warn(kLog, "Not sending Authorization header during remote server test: SSL verification is "
                            "disabled for a non-loopback host.");
            break;
        case http::CredentialRoute::WithheldCleartext:
            log::warn(kLog,
                      "Not sending Authorization header during remote server test: cleartext HTTP to "
                      "non-loopback host ({}).",
                      http::url_origin_for_log(url));
            break;
    }
    return request;
}

// All three parameters are checked for their type before any setting is read, so a malformed call
// fails the same way whatever is saved.
AppResult<http::Json> test_remote_server(const http::Json& params) {
    const auto url_param = optional_str(params, "url");
    if (!url_param) return tl::unexpected(url_param.error());
    const auto timeout_param = optional_count(params, "timeout");
    if (!timeout_param) return tl::unexpected(timeout_param.error());
    const auto disable_ssl = optional_bool(params, "disable_ssl");
    if (!disable_ssl) return tl::unexpected(disable_ssl.error());
    // The fallback is an ordinary argument, so the setting is read even when the parameter is
    // given.
    const std::string url = url_param->value_or(settings_cache::get_str("remote_server_url", ""));
    if (url.empty()) return tl::unexpected(AppError::command("Remote server URL is not configured"));
    // An unacceptable URL ends the test before the key is looked up or anything is sent.
    if (auto valid = http::validate_remote_server_url(url); !valid) return tl::unexpected(valid.error());

    const auto key = http::resolve_check_api_key(params, "remote_server_api_key");
    if (!key) return tl::unexpected(key.error());
    const std::uint64_t configured =
        timeout_param->value_or(settings_cache::get_u64("remote_server_timeout", kDefaultRemoteTimeoutSecs));
    const bool skip_checks = disable_ssl->value_or(settings_cache::get_bool("disable_ssl_remote_server", false));
    // The cap holds for the parameter and the saved setting alike: 120 becomes 30, while 5 stays
    // 5.
    const std::uint64_t timeout = std::min(configured, kRemoteCheckMaxTimeoutSecs);

    log::info(kLog, "Testing remote server: {}", http::url_origin_for_log(url));
    // The same flag picks the client here and decides below whether the key may be sent. The two
    // must agree, or the key could go out over a connection whose certificate is not verified.
    auto client = http::shared_http_client(skip_checks);
    if (!client) return tl::unexpected(client.error());

    const http::HttpRequest request = remote_health_request(url, *key, skip_checks, timeout);
    const http::HttpSendResult sent = client->send(request, http::kMaxResponseBytes);
    // The capped time-out is passed along so that the error text speaks of the limit really used,
    // not the configured one.
    if (!sent.response) return http::failed_check(ErrorCode::Network, http::describe_send_error(*sent.error, timeout));
    const http::HttpResponse& response = *sent.response;
    const auto elapsed = static_cast<std::uint64_t>(response.head_elapsed().count());
    const long status = response.status;
    // A body that cannot be read counts as empty. The status is still judged, and a 2xx answer
    // then ends as "not a JSON health response" instead of an error.
    const std::string body = http::read_body_capped(response, request).value_or(std::string());
    const std::string excerpt = http::error_excerpt(body);
    // Must come before the general status test, which would otherwise report a refused key as an
    // ordinary HTTP failure.
    if (status == 401 || status == 403) {
        return http::failed_check(ErrorCode::Service, fmt::format("Invalid API key (HTTP {})", status), status);
    }
    if (status < 200 || status > 299) {
        return http::failed_check(ErrorCode::Service, fmt::format("Server returned HTTP {}: {}", status, excerpt), status);
    }
    // A 2xx status alone is not enough, since any web server may give one. Valid JSON that is not
    // an object, such as a list or a bare "ok", fails too.
    if (const http::Json health = parse_json_or_discarded(body); !health.is_discarded() && health.is_object()) {
        log::info(kLog, "Remote server test passed: HTTP {} ({}ms)", status, elapsed);
        // `response` holds the excerpt made above, not the whole body.
        http::Json answer{{"success", true}, {"http_status", status}, {"response", excerpt}, {"elapsed_ms", elapsed}};
        copy_server_details(health, answer);
        return answer;
    }
    log::info(kLog, "Remote server test: HTTP {} but body is not a JSON health response", status);
    // A failed check that still carries the excerpt and the timing, so the user can see what
    // answered in place of the expected server.
    http::Json answer = http::failed_check(ErrorCode::Service,
                               fmt::format("Server responded (HTTP {}) but did not return a JSON health response — "
                                           "is this a whisper-server?",
                                           status),
                               status);
    answer["response"] = excerpt;
    answer["elapsed_ms"] = elapsed;
    return answer;
}

AppResult<http::Json> test_openai_key(const http::Json& params) {
    const auto key = http::resolve_check_api_key(params, "openai_api_key");
    if (!key) return tl::unexpected(key.error());
    // Tested after the lookup, so it covers the typed and the saved key. It is a result, not an
    // error, and no request is made.
    if (key->empty()) return http::failed_check(ErrorCode::InvalidArgument, "API key is empty");
    log::info(kLog, "Testing OpenAI API key");
    // False keeps certificate checks on: unlike the remote server test, the key tests have no
    // option to skip them.
    auto client = http::shared_http_client(false);
    if (!client) return tl::unexpected(client.error());
    http::HttpRequest request;
    request.url = cloud_endpoints().openai_origin + std::string(kOpenAiModelsPath);
    request.timeout = kKeyCheckTimeout;
    request.headers.emplace_back("Authorization", "Bearer " + *key);
    return http::probe_api_key(http::PreparedRequest{*client, std::move(request)}, "OpenAI");
}

// The key is judged before the language is read, so an empty key gives its result even when
// `language` has the wrong type.
AppResult<http::Json> test_yandex_key(const http::Json& params) {
    const auto key = http::resolve_check_api_key(params, "yandex_api_key");
    if (!key) return tl::unexpected(key.error());
    if (key->empty()) return http::failed_check(ErrorCode::InvalidArgument, "API key is empty");
    const auto language = optional_str(params, "language");
    if (!language) return tl::unexpected(language.error());
    log::info(kLog, "Testing Yandex API key");
    auto client = http::shared_http_client(false);
    if (!client) return tl::unexpected(client.error());
    // The key is tried with a real recognition call, which needs some audio. 1600 zero samples at
    // two bytes each make 3200 bytes of sound data.
    const std::vector<float> silence(kYandexCheckSilenceSamples, 0.0f);
    auto wav = wav::encode_wav_pcm16(silence);
    if (!wav) return tl::unexpected(wav.error());
    http::HttpRequest request;
    request.method = "POST";
    // A missing language is passed on as empty text, leaving the choice of code to the mapping
    // function.
    request.url = yandex_recognize_url(yandex_language_code(language->value_or("")));
    request.timeout = kKeyCheckTimeout;
    // This service takes its keys under the "Api-Key" scheme, not "Bearer" as in the other two
    // tests.
    request.headers.emplace_back("Authorization", "Api-Key " + *key);
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    // The encoder produces a whole WAV file, but the body is sent as bare samples, so the header
    // is removed. `wav` is moved from and must not be used afterwards.
    request.body = wav::strip_wav_header(std::move(*wav));
    return http::probe_api_key(http::PreparedRequest{*client, std::move(request)}, "Yandex");
}

}  // namespace brimvale::engine::api_engines
