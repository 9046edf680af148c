#pragma once
// The LLM step of a dictation: decides whether the cleaned text goes through
// the LLM (rewrite in the configured mode, or translate), runs it so that the
// user can cancel it at any moment, falls back to the text before the LLM on
// failure, cancellation or a blank answer, and reports what the history needs
// to know about the LLM's work.
//
// `bv:llm_processing` {"active": true} is always followed by exactly one
// {"active": false}, whatever the outcome.

#include "errors/app_error.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "app/events.hpp"
#include "settings/settings_snapshot.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brimvale::engine::llm_step {

// One call of `postprocess_text`.
struct LlmRequest {
    std::string text;
    std::string language;                         // recognised language code
    std::optional<std::string> translate_target;  // trimmed; nothing: rewrite in `llm_mode`
    bool retry = false;                           // the dictation never retries
    // Requested once the caller stops waiting (the step was cancelled): the
    // work in flight may be abandoned, and must leave no trace (no usage).
    std::stop_token stop;
    // The settings the LLM call reads (provider, model, mode, limits); a
    // dictation passes its own, so a change made while it runs waits for the
    // next one. Nothing: the settings when the call starts.
    std::optional<SettingsSnapshot> settings;
};

// The rewritten text, or why the LLM could not give one.
using LlmResult = tl::expected<std::string, AppError>;
using LlmDone = std::function<void(LlmResult)>;

// What the step needs of the LLM module (`postprocess_text`).
class LlmPostProcessor {
public:
    virtual ~LlmPostProcessor() = default;
    // Starts the post-processing and returns without waiting for it. `done` is
    // called once, from any thread, with the result; when the step was
    // cancelled meanwhile the result is dropped. A local model should stop at
    // its next token once the step's `LlmCancel::cancel_requested()` is true.
    virtual void postprocess_text(LlmRequest request, LlmDone done) = 0;
};

// The settings the step reads; fields named after their keys, starting at the
// values used when a key is missing.
struct LlmStepSettings {
    std::string translate_target_language;  // "" or blank: no translation
    bool llm_auto_postprocess = false;
    std::string llm_mode = "improve";
    std::string llm_provider = "ollama";
    std::string llm_model;
    // Where the values above came from; the LLM call reads the rest from it
    // (nothing: from the settings when the call starts).
    std::optional<SettingsSnapshot> source;
};

// The step's settings as `settings` holds them.
LlmStepSettings read_llm_step_settings(const SettingsSnapshot& settings);

// The final text and, only when the LLM changed the text, the text before it
// with the mode, provider and model that produced the change (the history's
// `raw_text` and LLM fields).
struct LlmStepResult {
    std::string text;
    std::optional<std::string> raw_text;
    std::optional<std::string> llm_mode;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
};

using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// What the step works with besides the dictation, each member outliving the
// call: the LLM module, the cancel flag the step registers on, where its
// events go, and whether a watched program runs (the LLM is then skipped).
struct LlmStepContext {
    LlmPostProcessor& processor;
    LlmCancel& cancel;
    Events& events;
    bool watched_process_running = false;
};

// Runs the step on `pre_llm_text` (the capitalised text, recognised in
// `language`) with the dictation's settings, which the LLM call reads too.
// The LLM runs when `llm_auto_postprocess` is set or a translate target is
// given, and no watched program runs. The step registers on the context's
// cancel flag and blocks the calling task until the LLM answers or the step
// is cancelled (`cancel_postprocess()`, or a later post-processing
// registering on the same flag). Never fails.
LlmStepResult run_llm_step(const LlmStepContext& context, const dictation_value::Dictation& dictation,
                           std::string_view pre_llm_text, std::string_view language);

}  // namespace brimvale::engine::llm_step
