/*
 * Turns a text into a model's cleaned answer. run_postprocess fixes the settings, builds the
 * prompts and then either runs the in-process model or goes through ask_http_provider. That path
 * settles endpoint, key and model in this order, may look the model up in the server's list, and
 * only then sends the chat request; the outcome passes through answer_body and parse_answer before
 * its text is taken out. Both branches meet again at clean_llm_output, which falls back to the
 * trimmed input. The HTTP path tests for a stop after its network steps, so that an aborted step
 * is not mistaken for a provider failure.
 */
#include "engine/api_engines/llm/llm_postprocess.hpp"

#include "engine/http/http_common.hpp"
#include "engine/api_engines/llm/llm_loaded_models.hpp"
#include "engine/api_engines/llm/llm_output_cleaning.hpp"
#include "engine/llm_modes/llm_prompts.hpp"
#include "engine/api_engines/llm/llm_providers.hpp"
#include "engine/api_engines/llm/llm_transport.hpp"
#include "engine/api_engines/llm/llm_usage.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/models/download/download_client.hpp"
#include "text/unicode_text.hpp"
#include "json_limits.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/url_credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

namespace brimvale::engine::api_engines::llm {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::api_engines::llm::postprocess";
namespace ut = text;

constexpr std::string_view kLocalProvider = "local";
constexpr std::string_view kCustomProvider = "custom";
constexpr std::string_view kLoadedStrategy = "loaded";
// Providers whose model list is not checked before the request.
constexpr std::array<std::string_view, 5> kUncheckedProviders = {"openai", "google", "anthropic", "deepseek",
                                                                 "openrouter"};

// Setting defaults.
constexpr auto kDefaultProvider = "ollama";
constexpr auto kDefaultMode = "improve";
constexpr double kDefaultTemperature = 0.3;
constexpr std::uint64_t kDefaultMaxTokens = 2048;
constexpr std::uint64_t kDefaultTimeoutSecs = 30;

AppError engine_error(std::string text) { return AppError::engine(std::move(text)); }
tl::unexpected<AppError> stopped() { return tl::unexpected(engine_error(std::string(kLlmPostprocessStopped))); }

// The model, and whether a loaded-model query confirmed it.
struct ChosenModel {
    std::string name;
    bool confirmed = false;
};

// With strategy "loaded" the first id the server reports as loaded wins over the configured name.
// A failed query or an empty list falls back to the configured name, which may itself be empty;
// the caller tests for that.
ChosenModel choose_model(std::string_view provider, const LlmEndpoint& endpoint, std::string_view key,
                         const SettingsSnapshot& settings, std::stop_token stop) {
    const std::string configured = settings.get_str("llm_model", "");
    if (settings.get_str("llm_model_strategy", "configured") == kLoadedStrategy) {
        auto loaded = fetch_loaded_model_ids(provider, endpoint.base_url, key, stop);
        // The name has just come from the server, so the caller can leave out the model-list
        // check.
        if (loaded && !loaded->empty()) return {loaded->front(), true};
    }
    return {configured, false};
}

// Follows the configured time-out within narrow limits, so that the check cannot hold up the chat
// request for long: 0 gives 1 s, 3 gives 3 s, 30 gives 5 s.
std::chrono::milliseconds model_check_timeout(std::uint64_t timeout_secs) {
    if (timeout_secs == 0) return std::chrono::seconds(kModelCheckTimeoutWhenZeroSecs);
    return std::chrono::seconds(std::min(timeout_secs, kMaxModelCheckTimeoutSecs));
}

// Whether the server's model list lets the request go ahead.
AppResult<void> check_model_available(std::string_view provider, const LlmEndpoint& endpoint, std::string_view key,
                                      std::string_view model, std::uint64_t timeout_secs, std::stop_token stop) {
    // Apart from a stop, only three findings block the request: a time-out, a failed connection,
    // and a readable list that lacks the model. In other cases the check proves nothing and the
    // chat request decides.
    auto client = http::shared_http_client(false);
    if (!client) return {};  // the request reports the client's error
    const http::HttpRequest request = build_llm_models_request(endpoint, key, model_check_timeout(timeout_secs));
    const http::HttpSendResult sent = client->send(request, http::kMaxResponseBytes, stop);
    // Tested before the missing response is looked at, since a send that was stopped may have none
    // either and would be reported as an unreachable service.
    if (stop.stop_requested()) return stopped();
    if (!sent.response) {
        // A server that took the connection but did not answer in time is
        // reachable: it is slow (a model still loading), not missing.
        if (sent.error && sent.error->kind == http::SendErrorKind::Timeout) {
            return tl::unexpected(AppError(
                AppErrorKind::Engine, AppErrorReason::TimedOut,
                fmt::format("LLM service timed out ('{}' did not answer within {} s). Is the model still loading?",
                            url_credentials::mask_url_credentials(endpoint.base_url),
                            std::chrono::duration_cast<std::chrono::seconds>(model_check_timeout(timeout_secs)).count())));
        }
        // The base URL can carry a user name and password, so it is masked before it enters a
        // message that is shown to the user.
        return tl::unexpected(engine_error(fmt::format(
                                  "LLM service unreachable (could not connect to '{}'). Is the provider running?",
                                  url_credentials::mask_url_credentials(endpoint.base_url)))
                                  .with_code(ErrorCode::Network));
    }
    const http::HttpResponse& response = *sent.response;
    // A server may answer chats without offering a usable list: a 404 here, for example, lets the
    // request go ahead.
    if (response.status < 200 || response.status > 299 || response.body_error) return {};
    const nlohmann::json list = parse_json_or_discarded(response.body);
    // The order of these tests matters: on a const JSON value, operator[] must not be used with a
    // key that is absent, so contains comes first.
    if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return {};

    // Case and surrounding blanks do not count, but the whole id must match: " Llama3:8B " finds
    // "llama3:8b", while "llama3" does not find "llama3:8b".
    const std::string wanted = ut::to_lower_ascii(ut::trim(model));
    for (const auto& entry : list["data"]) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
        if (ut::to_lower_ascii(entry["id"].get<std::string>()) == wanted) return {};
    }
    // For a custom server a list without the model is not taken as proof that it is missing.
    if (provider == kCustomProvider) return {};
    return tl::unexpected(AppError(
        AppErrorKind::Engine, AppErrorReason::LlmModelUnavailable,
        fmt::format("LLM model '{}' is not available on '{}'. Pick an installed model in Settings → LLM.",
                    ut::trim(model), provider)));
}

// The body of a successful answer, or the LLM wording of the failure.
AppResult<std::string> answer_body(http::RetryOutcome outcome) {
    // The body goes through lossy_utf8 first because JSON parsers such as nlohmann's reject
    // malformed UTF-8. The alternatives are tried one by one and the last is fetched with
    // std::get, which throws on a mismatch, so a new alternative of RetryOutcome needs a branch of
    // its own above it.
    if (auto* ok = std::get_if<http::RetrySuccess>(&outcome)) return http::lossy_utf8(ok->body);
    // The code tells who failed: Service when an answer came but was an HTTP error or too large,
    // Network when the sending or reading broke off.
    if (auto* e = std::get_if<http::RetryHttpError>(&outcome)) {
        return tl::unexpected(engine_error(fmt::format("LLM API error (HTTP {}): {}",
                                                       models::download::http_status_text(e->status), e->excerpt))
                                  .with_code(ErrorCode::Service));
    }
    if (auto* e = std::get_if<http::RetrySendFailed>(&outcome)) {
        std::string text = fmt::format("LLM request failed: {}", e->error.message);
        // A time-out is marked by its reason instead of a code, as in check_model_available, so
        // callers can treat both alike.
        if (e->error.kind == http::SendErrorKind::Timeout) {
            return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::TimedOut, std::move(text)));
        }
        return tl::unexpected(engine_error(std::move(text)).with_code(ErrorCode::Network));
    }
    if (auto* e = std::get_if<http::RetryTooLarge>(&outcome)) {
        return tl::unexpected(
            engine_error(fmt::format("LLM response too large ({} bytes)", e->bytes)).with_code(ErrorCode::Service));
    }
    return tl::unexpected(
        engine_error(fmt::format("Failed to read LLM response: {}", std::get<http::RetryReadFailed>(outcome).message))
            .with_code(ErrorCode::Network));
}

AppResult<nlohmann::json> parse_answer(const std::string& body) {
    auto parsed = parse_json_text(body, kLogTarget);
    if (!parsed) {
        return tl::unexpected(engine_error("Failed to parse LLM response: " + parsed.error()).with_code(ErrorCode::Service));
    }
    // The return type differs from that of *parsed, so without the explicit move the whole JSON
    // tree would be copied.
    return std::move(*parsed);
}

// Steps after the messages for an HTTP provider: the raw answer text.
AppResult<std::string> ask_http_provider(http::RetryClock& clock, const std::string& provider, const llm_modes::LlmMessages& messages,
                                         const SettingsSnapshot& settings, bool retry, history::HistoryDb* usage,
                                         std::stop_token stop) {
    // The endpoint and the key are tested before choose_model because that call may already
    // contact the server with them.
    const LlmEndpoint endpoint = resolve_llm_endpoint(provider, settings);
    if (endpoint.base_url.empty()) {
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::LlmBaseUrlMissing,
                                       "LLM base URL is not configured for the custom provider."));
    }
    const std::string key = llm_api_key_for(provider);
    // Only hosted services insist on a key; for other servers an empty one is passed on.
    if (endpoint.hosted && key.empty()) {
        return tl::unexpected(AppError(AppErrorKind::ApiAuth, AppErrorReason::LlmKeyMissing,
                                       "LLM API key is not configured. Set it in Settings → LLM."));
    }
    const ChosenModel model = choose_model(provider, endpoint, key, settings, stop);
    // A stopped query makes choose_model fall back to the configured name. Without this test, a
    // stop with no name configured would be reported as a missing model.
    if (stop.stop_requested()) return stopped();
    if (ut::trim(model.name).empty()) {
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::LlmModelMissing,
                                       "LLM model is not configured. Set it in Settings → LLM."));
    }
    const std::uint64_t timeout_secs = settings.get_u64("llm_timeout", kDefaultTimeoutSecs);
    const double temperature = settings.get_f64("llm_temperature", kDefaultTemperature);
    const std::uint64_t max_tokens = settings.get_u64("llm_max_tokens", kDefaultMaxTokens);

    // Two independent grounds: the server has just named the model as loaded, or the provider is
    // in kUncheckedProviders. "ollama" with a configured model is checked, "openrouter" is not.
    const bool check_skipped = model.confirmed || std::find(kUncheckedProviders.begin(), kUncheckedProviders.end(),
                                                            provider) != kUncheckedProviders.end();
    if (!check_skipped) {
        if (auto available = check_model_available(provider, endpoint, key, model.name, timeout_secs, stop);
            !available) {
            return tl::unexpected(available.error());
        }
    }

    auto client = http::shared_http_client(false);
    // Here a missing client ends the call, whereas check_model_available lets it pass so that it
    // is reported at this point.
    if (!client) return tl::unexpected(client.error());
    const LlmChatInput input{model.name, messages.system_prompt, messages.user_message, temperature, max_tokens};
    // A floor for a single attempt, not a limit for the whole call: 0 becomes 5 s and 30 stays 30
    // s, and retries come on top of that.
    const auto attempt_timeout = std::chrono::seconds(std::max(timeout_secs, kMinLlmRequestTimeoutSecs));
    const http::HttpRequest request = build_llm_chat_request(provider, endpoint, key, input, attempt_timeout);
    log::debug(kLogTarget, "LLM request to {} (model {}, {} bytes of user message)", provider, model.name,
               messages.user_message.size());
    // The request is built once and serves each attempt; without retries the count is 1, so the
    // same path handles both cases.
    http::RetryOutcome outcome = http::send_with_retry(
        clock, "LLM", retry ? kLlmRetryAttempts : 1, [&] { return http::PreparedRequest{*client, request}; }, stop);
    // A stop wins even over an answer that arrived in time, so this has to stand before the answer
    // is read and its usage recorded.
    if (stop.stop_requested()) return stopped();

    auto body = answer_body(std::move(outcome));
    if (!body) return tl::unexpected(body.error());
    auto parsed = parse_answer(*body);
    if (!parsed) return tl::unexpected(parsed.error());
    // The endpoint's anthropic flag selects the shape of the answer, and the usage below must be
    // read with the same flag.
    auto answer = llm_answer_text(*parsed, endpoint.anthropic);
    if (!answer) {
        return tl::unexpected(
            AppError(AppErrorKind::Engine, AppErrorReason::LlmNoContent, "LLM response contained no text content"));
    }
    // Reached only once a text was found. The cleaning comes later, so the tokens of an answer
    // that is then discarded are still recorded.
    if (usage) record_llm_usage(*usage, provider, model.name, parse_llm_usage(*body, endpoint.anthropic));
    return std::move(*answer);
}

}  // namespace

AppResult<PostprocessOutcome> run_postprocess(const PostprocessCall& call, std::stop_token stop) {
    // A view into call.text, used again after the answer has arrived; call must therefore stay
    // alive and unaltered until the end.
    const std::string_view trimmed = ut::trim(call.text);
    // Blank text reaches no model and goes back untrimmed; unchanged is false because nothing was
    // sent.
    if (trimmed.empty()) return PostprocessOutcome{call.text, false};

    // One snapshot supplies provider, prompts and limits, so a settings change during a long
    // request cannot mix two configurations.
    const SettingsSnapshot settings = call.settings.value_or(SettingsSnapshot::current());
    const std::string provider = settings.get_str("llm_provider", kDefaultProvider);
    // Has to come before generate: a cancel left over from an earlier call could otherwise cut
    // this generation short.
    call.local_llm.cancel().clear_cancel_unless_registered();
    const llm_modes::LlmMessages messages =
        llm_modes::build_llm_messages(call.translate_target, call.mode_id, call.language, call.text, settings);

    AppResult<std::string> answer;
    // This branch needs no endpoint, key or model check, and call.retry, call.usage and stop play
    // no part in it.
    if (provider == kLocalProvider) {
        const double temperature = settings.get_f64("llm_temperature", kDefaultTemperature);
        const std::uint64_t max_tokens = settings.get_u64("llm_max_tokens", kDefaultMaxTokens);
        // The speech recognition's accelerator setting also governs this model: anything but
        // exactly "cpu", the default "auto" included, asks for the GPU.
        const bool gpu = settings.get_str("whisper_accelerator", "auto") != "cpu";
        answer = call.local_llm.generate(settings.get_str("llm_local_model_path", ""), messages.system_prompt,
                                         messages.user_message, static_cast<float>(temperature),
                                         static_cast<std::uint32_t>(max_tokens & 0xFFFF'FFFFu), gpu);
    } else {
        answer = ask_http_provider(call.clock, provider, messages, settings, call.retry, call.usage, stop);
    }
    if (!answer) return tl::unexpected(answer.error());

    // The trimmed text serves as fallback and as measure of length: for 100 characters of input,
    // an answer above 4 × 100 + 300 = 700 characters is dropped in favour of the input.
    std::string cleaned = clean_llm_output(*answer, trimmed);
    // Compared with the trimmed text, not with call.text: " hello " answered by "hello" counts as
    // unchanged although the blanks are gone. It must be worked out before cleaned is moved away
    // below.
    const bool unchanged = cleaned == trimmed;
    log::debug(kLogTarget, "LLM post-processing via {}: {} chars in, {} chars out{}", provider,
               ut::char_count(trimmed), ut::char_count(cleaned), unchanged ? " (unchanged)" : "");
    return PostprocessOutcome{std::move(cleaned), unchanged};
}

AppResult<std::string> postprocess_with_mode(http::RetryClock& clock, LocalLlm& local_llm,
                                             const std::optional<std::string>& translate_target,
                                             std::string_view text, std::string_view language,
                                             std::string_view mode_id, bool retry, history::HistoryDb* usage,
                                             std::stop_token stop) {
    // The fields are filled by position, so their order must follow PostprocessCall. The views are
    // copied into strings that the call owns, and settings stays empty, which makes
    // run_postprocess take the current ones.
    PostprocessCall call{clock, local_llm, translate_target, std::string(text), std::string(language),
                         std::string(mode_id), retry, usage};
    auto outcome = run_postprocess(call, std::move(stop));
    if (!outcome) return tl::unexpected(outcome.error());
    // The unchanged flag is dropped here; callers who need it must use run_postprocess.
    return std::move(outcome->text);
}

AppResult<std::string> postprocess_text(http::RetryClock& clock, LocalLlm& local_llm, history::HistoryDb& usage,
                                        const std::optional<std::string>& translate_target, std::string_view text,
                                        std::string_view language, bool retry, std::stop_token stop) {
    // Only the mode is looked up here; the other settings are read inside run_postprocess.
    return postprocess_with_mode(clock, local_llm, translate_target, text, language,
                                 settings_cache::get_str("llm_mode", kDefaultMode), retry, &usage, std::move(stop));
}

}  // namespace brimvale::engine::api_engines::llm
