#pragma once
// LLM post-processing: a text, wrapped as data, goes to the configured LLM
// (the in-process model for provider "local", else an HTTP provider) in an
// LLM mode or as a translation, and the cleaned answer comes back. Settings
// come from the call (a dictation's own), else are read when the call starts. Calls block their thread (run them on the
// blocking pool); several may run at once.
// Log target `brimvale_lib::engine::api_engines::llm::postprocess`; its lines
// carry counts and names, never the texts.

#include "errors/app_error.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/history/history_db.hpp"
#include "settings/settings_snapshot.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

// Attempts of the chat request when retries are allowed.
inline constexpr std::uint32_t kLlmRetryAttempts = 3;
// Each chat attempt gets at least this much time.
inline constexpr std::uint64_t kMinLlmRequestTimeoutSecs = 5;
// The model-list check gets at most this much time, and this when the
// configured time-out is 0.
inline constexpr std::uint64_t kMaxModelCheckTimeoutSecs = 5;
inline constexpr std::uint64_t kModelCheckTimeoutWhenZeroSecs = 1;

// The error a stopped call answers; nobody sees it, since whoever stopped
// the call has stopped waiting for it.
inline constexpr std::string_view kLlmPostprocessStopped = "LLM post-processing was cancelled";

// What one call asks.
struct PostprocessCall {
    // What the retries of the HTTP request wait on: the caller's clock.
    http::RetryClock& clock;
    // The model provider "local" generates with; the call clears its cancel
    // flag unless a post-processing is registered on it.
    LocalLlm& local_llm;
    std::optional<std::string> translate_target;  // present and not blank: translate instead of the mode
    std::string text;
    std::string language;  // chooses the Russian or the English prompts
    std::string mode_id;
    bool retry = false;         // up to kLlmRetryAttempts attempts of the HTTP request
    // Where the tokens and cost of an HTTP provider are recorded; nothing: not
    // recorded.
    history::HistoryDb* usage = nullptr;
    // The settings to read (provider, model, URL, limits, mode prompts);
    // nothing: the settings when the call starts.
    std::optional<SettingsSnapshot> settings;
};

// The processed text, and whether it came back as it was sent (the answer
// was unusable, so the trimmed input was kept, or said the same).
struct PostprocessOutcome {
    std::string text;
    bool unchanged = false;
};

// The whole post-processing with its Engine (or ApiAuth) errors. A stop
// request abandons the model check or the request in flight: no usage is
// recorded and the answer is the kLlmPostprocessStopped error. A local
// generation is stopped by the cancel flag of `call.local_llm` instead and
// answers what it produced.
AppResult<PostprocessOutcome> run_postprocess(const PostprocessCall& call, std::stop_token stop = {});

// `postprocess_with_mode`: run_postprocess's text; the usage is recorded in
// `usage` unless it is nothing.
AppResult<std::string> postprocess_with_mode(http::RetryClock& clock, LocalLlm& local_llm,
                                             const std::optional<std::string>& translate_target,
                                             std::string_view text, std::string_view language,
                                             std::string_view mode_id, bool retry, history::HistoryDb* usage,
                                             std::stop_token stop = {});

// `postprocess_text`: the mode of setting `llm_mode` (default "improve"),
// usage recorded in `usage`.
AppResult<std::string> postprocess_text(http::RetryClock& clock, LocalLlm& local_llm, history::HistoryDb& usage,
                                        const std::optional<std::string>& translate_target, std::string_view text,
                                        std::string_view language, bool retry, std::stop_token stop = {});

}  // namespace brimvale::engine::api_engines::llm
