/*
 * Sends a prepared recording to one of three HTTP speech services and turns the answer into a
 * TranscriptionResult. The three recognisers share one path: read the settings and the secret key,
 * encode the samples as WAV, take a shared client, let send_with_retry obtain its requests from a
 * local factory, unwrap the outcome with success_body and give the body to that service's parser.
 * They differ in whether a key is required, how it is sent and how the audio and the language
 * travel. An error ends the path at once, so nothing is sent after a failed check or encoding.
 */
#include "engine/api_engines/cloud_recognisers.hpp"

#include "engine/custom_vocabulary.hpp"
#include "credentials/credential_store.hpp"
#include "engine/api_engines/cloud_responses.hpp"
#include "engine/http/http_common.hpp"
#include "engine/api_engines/service_origins.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brimvale::engine::api_engines {
namespace {

constexpr auto kRemoteLog = "brimvale_lib::engine::api_engines::remote_server";
constexpr auto kOpenAiLog = "brimvale_lib::engine::api_engines::openai";
constexpr auto kYandexLog = "brimvale_lib::engine::api_engines::yandex";

constexpr auto kWhisperOneModel = "whisper-1";

// How one service words the outcomes of its requests.
struct ServiceWording {
    // The placeholders are filled by position in success_body, so a pattern must not ask for more
    // values than its note lists, nor expect them in another order.
    std::string_view request_failed;  // {}: the transport error
    std::string_view http_error;      // {}: status, excerpt
    std::string_view read_failed;     // {}: the read error
    std::string_view too_large;       // {}: bytes, limit
};
constexpr ServiceWording kRemoteWording{"Remote server request failed: {}", "Remote server error (HTTP {}): {}",
                                        "Failed to read remote server response: {}",
                                        "Remote server response too large ({} bytes, limit {})"};
constexpr ServiceWording kOpenAiWording{"OpenAI API request failed: {}", "OpenAI API error (HTTP {}): {}",
                                        "Failed to read OpenAI response: {}",
                                        "OpenAI response too large ({} bytes, limit {})"};
constexpr ServiceWording kYandexWording{"Yandex API request failed: {}", "Yandex API error (HTTP {}): {}",
                                        "Failed to read Yandex response: {}",
                                        "Yandex response too large ({} bytes, limit {})"};

// The body of a successful answer, or the service's Engine error.
AppResult<std::string> success_body(http::RetryOutcome outcome, const ServiceWording& w) {
    // Taken while the outcome is still whole, before a branch moves the body out of it. The errors
    // below all carry this one code, whatever their wording.
    const ErrorCode code = http::retry_failure_code(outcome);
    // The pattern depends on the service and is known only at run time, hence fmt::runtime. The
    // compiler cannot check it: a placeholder without an argument throws when the error is being
    // reported.
    const auto fmt_error = [code](std::string_view pattern, auto&&... args) {
        return tl::unexpected(AppError::engine(fmt::format(fmt::runtime(pattern), args...)).with_code(code));
    };
    if (auto* ok = std::get_if<http::RetrySuccess>(&outcome)) return std::move(ok->body);
    if (auto* e = std::get_if<http::RetryHttpError>(&outcome)) return fmt_error(w.http_error, e->status, e->excerpt);
    if (auto* e = std::get_if<http::RetrySendFailed>(&outcome)) return fmt_error(w.request_failed, e->error.message);
    if (auto* e = std::get_if<http::RetryTooLarge>(&outcome)) return fmt_error(w.too_large, e->bytes, http::kMaxResponseBytes);
    // The last alternative is taken without a test. A new kind of outcome needs its own branch
    // above, otherwise std::get throws here.
    return fmt_error(w.read_failed, std::get<http::RetryReadFailed>(outcome).message);
}

// Raises short settings to the minimum: 0 or 2 gives 5 seconds, 120 stays 120. The limit is put on
// each request the factories build, so a call with several attempts can last longer than the
// setting.
std::chrono::milliseconds attempt_timeout(std::uint64_t seconds) {
    return std::chrono::seconds(std::max(seconds, kMinServiceTimeoutSecs));
}

// True when the user has named no language, with "Auto" and "AUTO" counting as "auto". The two
// form-based services then get no language field, while Yandex needs a substitute because its URL
// must name one.
bool is_auto_or_empty(std::string_view language) {
    return language.empty() || text::equals_ignore_ascii_case(language, "auto");
}

// The one form part with a file name and a content type; the plain text fields leave both empty.
http::FormPart wav_part(const std::string& wav) { return http::FormPart{"file", wav, "audio.wav", "audio/wav"}; }

}  // namespace

// The comparison is exact, so "EN" or "en-US" as input gives "ru-RU".
std::string_view yandex_language_code(std::string_view language) { return language == "en" ? "en-US" : "ru-RU"; }

std::string yandex_recognize_url(std::string_view code) {
    // The upload is raw samples without a header, so the query has to state the sample format and
    // rate. The rate must stay the one the encoder writes, or the service would read the samples
    // at the wrong speed.
    return fmt::format("{}{}?lang={}&format=lpcm&sampleRateHertz={}", cloud_endpoints().yandex_origin,
                       kYandexRecognizePath, code, wav::kUploadSampleRate);
}

AppResult<TranscriptionResult> transcribe_with_service(http::RetryClock& clock, service::Service service,
                                                       audio::SharedAudio audio, const LocalRecogniser& local,
                                                       std::stop_token stop, const SettingsSnapshot& config) {
    using service::Service;
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // a service is added. The local services and Unknown leave the switch and reach the call below
    // it.
    switch (service) {
        case Service::RemoteServer: return transcribe_remote_server(clock, *audio, stop, config);
        case Service::OpenAI: return transcribe_openai(clock, *audio, stop, config);
        case Service::Yandex: return transcribe_yandex(clock, *audio, stop, config);
        case Service::WhisperCpp:
        case Service::Parakeet:
        case Service::GigaAM:
        case Service::Unknown: break;
    }
    // Only this path gives the shared audio away; the cloud recognisers borrow it by reference
    // while this function holds it. They dereference it unchecked, so `audio` must not be null.
    // The stop token is not passed on to the local recogniser.
    return local(service, std::move(audio));
}

AppResult<TranscriptionResult> transcribe_remote_server(http::RetryClock& clock, const audio::PreparedAudio& audio,
                                                        std::stop_token stop, const SettingsSnapshot& config) {
    const std::string url = config.get_str("remote_server_url", "");
    if (url.empty()) return tl::unexpected(AppError::engine("Remote server URL is not configured. Set it in Settings."));
    // The key comes from the secret store at the time of the call, not from `config`, so a key
    // changed after the snapshot was taken is already used here. An empty key is no error for this
    // service, as a server may need none.
    const std::string key = keyring::get_secret_setting("remote_server_api_key");
    const std::uint64_t timeout = config.get_u64("remote_server_timeout", kDefaultRemoteTimeoutSecs);
    const std::string language = config.get_str("transcribe_language", "auto");
    const std::string model = config.get_str("model_size", "");
    const bool skip_checks = config.get_bool("disable_ssl_remote_server", false);
    const std::string prompt = custom_vocabulary::custom_words(config);

    if (auto valid = http::validate_remote_server_url(url); !valid) return tl::unexpected(valid.error());
    // Trailing slashes are trimmed so that the join has exactly one: a base path of "/asr/"
    // becomes "/asr/transcribe".
    const std::string endpoint = http::trim_trailing_slashes(url) + "/transcribe";
    log::info(kRemoteLog, "Remote server transcription: {} samples, url={}, timeout={}s", audio.size(),
              http::url_origin_for_log(url), timeout);

    auto wav = wav::encode_wav_pcm16(audio);
    if (!wav) return tl::unexpected(wav.error());
    auto client = http::shared_http_client(skip_checks);
    if (!client) return tl::unexpected(client.error());

    // The token stays unsent unless the route says Send. The two withheld cases only log a warning
    // and the request still goes out without the header, so a server that insists on a token
    // answers with an HTTP error.
    bool send_token = false;
    if (!key.empty()) {
        // The route must be judged with the same flag that chose the client above. If the two
        // disagreed, the token could go over a connection whose certificate nobody checks.
        switch (http::credential_route(url, !skip_checks)) {
            case http::CredentialRoute::Send:
                send_token = true;
                break;
            case http::CredentialRoute::WithheldUnverified:
                log::warn(kRemoteLog,
                          "Not sending Authorization header: SSL verification is disabled for a non-loopback remote "
                          "server — the bearer token would be exposed over an unverified connection.");
                break;
            case http::CredentialRoute::WithheldCleartext:
                log::warn(kRemoteLog,
                          "Not sending Authorization header: cleartext HTTP to non-loopback host ({}) — the bearer "
                          "token would be exposed in transit.",
                          http::url_origin_for_log(url));
                break;
        }
    }

    // Builds a complete request on each call, because the finished one is moved out and a further
    // attempt needs its own. It captures by reference, so the WAV, the texts and the client must
    // outlive the retry loop, as they do by living in this function.
    const auto factory = [&] {
        http::HttpRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.timeout = attempt_timeout(timeout);
        if (send_token) request.headers.emplace_back("Authorization", "Bearer " + key);
        std::vector<http::FormPart> form{wav_part(*wav)};
        // Optional fields are left out when there is nothing to say, so the server applies its own
        // default and does not have to interpret a blank or "auto".
        if (!is_auto_or_empty(language)) form.push_back({"language", language, {}, {}});
        if (!model.empty()) form.push_back({"model", model, {}, {}});
        if (!prompt.empty()) form.push_back({"prompt", prompt, {}, {}});
        request.form = std::move(form);
        return http::PreparedRequest{*client, std::move(request)};
    };
    auto body = success_body(http::send_with_retry(clock, "Remote server", kCloudAttempts, factory, stop), kRemoteWording);
    if (!body) return tl::unexpected(body.error());
    // The requested language is the fallback for an answer that names none. With the setting at
    // "auto" and no language in the answer, the result's language is the text "auto".
    auto result = parse_remote_server_response(*body, language);
    if (result) log::info(kRemoteLog, "Remote server transcription complete: {} chars", text::char_count(result->text));
    return result;
}

AppResult<TranscriptionResult> transcribe_openai(http::RetryClock& clock, const audio::PreparedAudio& audio,
                                                 std::stop_token stop, const SettingsSnapshot& config) {
    const std::string key = keyring::get_secret_setting("openai_api_key");
    // Unlike the remote server, this service cannot be used without a key, so the call ends before
    // any encoding work, with an authentication error in place of an engine error.
    if (key.empty()) return tl::unexpected(AppError::api_auth("OpenAI API key is not configured. Set it in Settings."));
    const std::string language = config.get_str("transcribe_language", "auto");
    const std::uint64_t timeout = config.get_u64("openai_timeout", kDefaultOpenAiTimeoutSecs);
    const std::string endpoint = cloud_endpoints().openai_origin + std::string(kOpenAiTranscriptionsPath);
    log::info(kOpenAiLog, "OpenAI transcription: {} samples, language={}, timeout={}s", audio.size(), language, timeout);

    auto wav = wav::encode_wav_pcm16(audio);
    if (!wav) return tl::unexpected(wav.error());
    // Certificate checks stay on here: the setting that disables them is read for the remote
    // server only.
    auto client = http::shared_http_client(false);
    if (!client) return tl::unexpected(client.error());
    const std::string prompt = custom_vocabulary::custom_words(config);
    const std::string model = config.get_str("openai_model", kWhisperOneModel);
    // "verbose_json" adds the detected language and the segments to the text, but newer
    // transcription models do not accept it. For those "json" is asked for, and the parser then
    // keeps the requested language and leaves the segments at their default. The name must match
    // exactly.
    const std::string response_format = model == kWhisperOneModel ? "verbose_json" : "json";

    const auto factory = [&] {
        http::HttpRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.timeout = attempt_timeout(timeout);
        request.headers.emplace_back("Authorization", "Bearer " + key);
        std::vector<http::FormPart> form{wav_part(*wav), {"model", model, {}, {}}, {"response_format", response_format, {}, {}}};
        if (!is_auto_or_empty(language)) form.push_back({"language", language, {}, {}});
        if (!prompt.empty()) form.push_back({"prompt", prompt, {}, {}});
        request.form = std::move(form);
        return http::PreparedRequest{*client, std::move(request)};
    };
    auto body = success_body(http::send_with_retry(clock, "OpenAI", kCloudAttempts, factory, stop), kOpenAiWording);
    if (!body) return tl::unexpected(body.error());
    auto result = parse_openai_response(*body, language);
    if (result) {
        log::info(kOpenAiLog, "OpenAI transcription complete: {} chars, language={}",
                  text::char_count(result->text), result->language);
    }
    return result;
}

AppResult<TranscriptionResult> transcribe_yandex(http::RetryClock& clock, const audio::PreparedAudio& audio,
                                                 std::stop_token stop, const SettingsSnapshot& config) {
    const std::string key = keyring::get_secret_setting("yandex_api_key");
    if (key.empty()) return tl::unexpected(AppError::api_auth("Yandex API key is not configured. Set it in Settings."));
    std::string language = config.get_str("transcribe_language", "auto");
    // Without a chosen speech language the separate `language` setting decides, and "ru" if that
    // is missing too. With "auto" and "en" the URL asks for en-US; with "auto" and nothing else it
    // asks for ru-RU.
    if (is_auto_or_empty(language)) language = config.get_str("language", "ru");
    const std::uint64_t timeout = config.get_u64("yandex_timeout", kDefaultYandexTimeoutSecs);
    const std::string url = yandex_recognize_url(yandex_language_code(language));
    log::info(kYandexLog, "Yandex transcription: {} samples, language={}, timeout={}s", audio.size(), language, timeout);

    auto wav = wav::encode_wav_pcm16(audio);
    if (!wav) return tl::unexpected(wav.error());
    // The URL announces raw lpcm, so the WAV header has to go, or its bytes would be taken for
    // sound. The WAV text is moved from and must not be used after this.
    const std::string pcm = wav::strip_wav_header(std::move(*wav));
    auto client = http::shared_http_client(false);
    if (!client) return tl::unexpected(client.error());

    const auto factory = [&] {
        http::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.timeout = attempt_timeout(timeout);
        request.headers.emplace_back("Authorization", "Api-Key " + key);
        // The body is not a form, so its content type is set by hand.
        request.headers.emplace_back("Content-Type", "application/octet-stream");
        // Copied and not moved, since another attempt sends the same samples again.
        request.body = pcm;
        return http::PreparedRequest{*client, std::move(request)};
    };
    auto body = success_body(http::send_with_retry(clock, "Yandex", kCloudAttempts, factory, stop), kYandexWording);
    if (!body) return tl::unexpected(body.error());
    // The result keeps the short setting value, such as "en", and not the "en-US" that was sent in
    // the URL.
    auto result = parse_yandex_response(*body, language);
    if (result) log::info(kYandexLog, "Yandex transcription complete: {} chars", text::char_count(result->text));
    return result;
}

}  // namespace brimvale::engine::api_engines
