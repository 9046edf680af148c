/*
 * Sends the text through the LLM and waits for the answer or the cancel signal, whichever comes
 * first. run_llm_step checks the settings, registers on the cancel slot and hands a request to
 * run_cancellable, where two callbacks write into a shared Race that the calling thread sleeps on.
 * The output starts as the input text and is replaced only by a non-blank answer.
 */
#include "engine/llm_step/llm_step.hpp"

#include "errors/exception_text.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace brimvale::engine::llm_step {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";
constexpr auto kTranslateModePrefix = "translate:";

enum class Outcome { Cancelled, Answered };

// The meeting point of the LLM's answer and the cancel signal; whichever
// arrives first decides, even when the other is there too by the time the
// step wakes (a cancel stops the request, whose "cancelled" answer follows at
// once). Shared, because the loser may arrive after the step has returned.
struct Race {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<LlmResult> result;
    // Set once, by whichever callback takes the lock first. Answered is set only after result is
    // stored, under the same lock, so a waiter that sees it finds a result.
    std::optional<Outcome> first;
};

Outcome await_first(const std::shared_ptr<Race>& race) {
    std::unique_lock guard(race->lock);
    // The predicate covers spurious wake-ups and a decision made before the wait starts, when the
    // notification has already passed.
    race->changed.wait(guard, [&] { return race->first.has_value(); });
    return *race->first;
}

// The LLM's result, or nothing when the cancel signal came first.
std::optional<LlmResult> run_cancellable(LlmPostProcessor& processor, LlmRequest request, CancelReceiver& cancelled) {
    auto race = std::make_shared<Race>();
    std::stop_source abandon;
    request.stop = abandon.get_token();
    // The copied stop source shares its state with the request's token, so this callback still
    // works after the function has returned.
    cancelled.on_complete([race, abandon]() mutable {
        {
            std::lock_guard guard(race->lock);
            if (!race->first) race->first = Outcome::Cancelled;
            race->changed.notify_all();
        }
        // Outside the lock: request_stop runs registered stop callbacks on this thread, and one
        // that delivered the answer from there would need the same lock.
        abandon.request_stop();
    });
    try {
        processor.postprocess_text(std::move(request), [race](LlmResult result) {
            std::lock_guard guard(race->lock);
            if (!race->result) race->result = std::move(result);
            if (!race->first) race->first = Outcome::Answered;
            race->changed.notify_all();
        });
    } catch (const std::exception& e) {
        // After a throw the answer may never arrive, so waiting could block for good; the error
        // goes back as a failed request instead.
        return LlmResult(tl::unexpect, AppError::engine(exception_text(e, kLogTarget)));
    }
    if (await_first(race) == Outcome::Cancelled) return std::nullopt;
    std::lock_guard guard(race->lock);
    return std::move(race->result);
}

}  // namespace

LlmStepSettings read_llm_step_settings(const SettingsSnapshot& settings) {
    LlmStepSettings s;
    s.source = settings;
    s.translate_target_language = settings.get_str("translate_target_language", s.translate_target_language);
    s.llm_auto_postprocess = settings.get_bool("llm_auto_postprocess", s.llm_auto_postprocess);
    s.llm_mode = settings.get_str("llm_mode", s.llm_mode);
    s.llm_provider = settings.get_str("llm_provider", s.llm_provider);
    s.llm_model = settings.get_str("llm_model", s.llm_model);
    return s;
}

LlmStepResult run_llm_step(const LlmStepContext& context, const dictation_value::Dictation& dictation,
                           std::string_view pre_llm_text, std::string_view language) {
    const LlmStepSettings settings = read_llm_step_settings(dictation.config);
    const std::string translate_target(ut::trim(settings.translate_target_language));
    const bool translate = !translate_target.empty();
    LlmStepResult out{std::string(pre_llm_text), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Leaves before the first event and the registration, so a skipped step emits nothing and does
    // not cancel another post-processing.
    if (!(settings.llm_auto_postprocess || translate) || context.watched_process_running) return out;

    auto notify = [&](const std::string& event, const nlohmann::json& payload) { context.events.emit(event, payload); };
    LlmCancel& cancel = context.cancel;
    notify("bv:llm_processing", {{"active", true}});
    auto registration = cancel.register_postprocess_task();

    LlmRequest request{std::string(pre_llm_text), std::string(language),
                       translate ? std::optional<std::string>(translate_target) : std::nullopt, false, {},
                       settings.source};
    const auto result = run_cancellable(context.processor, std::move(request), registration.cancel);
    // An empty outer optional means cancelled; otherwise the inner value holds the error or the
    // text. A blank answer matches no branch and leaves out.text unchanged.
    if (!result) {
        log::info(kLogTarget, "LLM post-processing cancelled by user \u2014 inserting raw text");
    } else if (!*result) {
        const auto error = result->error().display();
        log::warn(kLogTarget, "LLM post-processing failed: {}; using original text", error);
        notify("bv:llm_error", result->error().fields());
    } else if (!ut::trim(**result).empty()) {
        log::info(kLogTarget, "LLM post-processing: {}c -> {}c", ut::char_count(pre_llm_text),
                  ut::char_count(**result));
        out.text = **result;
    }

    // Fires this step's own signal if the slot still holds it; the race is already decided by
    // then, so the late callback cannot alter the result.
    cancel.clear_postprocess_task(registration.id);
    notify("bv:llm_processing", {{"active", false}});

    // An answer identical to the input counts as no change and leaves the history fields empty.
    // For a change, a target of " German " was trimmed above and is recorded as "translate:German"
    // in place of llm_mode.
    if (out.text != pre_llm_text) {
        out.raw_text = std::string(pre_llm_text);
        out.llm_mode = translate ? kTranslateModePrefix + translate_target : settings.llm_mode;
        out.llm_provider = settings.llm_provider;
        out.llm_model = settings.llm_model;
    }
    return out;
}

}  // namespace brimvale::engine::llm_step
