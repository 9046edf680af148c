/*
 * Ties a history database, a retry clock and a `LocalLlm` to the post-processing functions. The
 * postprocessor and the two clipboard functions queue their work on the blocking pool and answer
 * through `done` from there; `load_local_llm` and the callable for the history work on the
 * caller's thread. The database and the `LocalLlm` are borrowed, so they must outlive queued tasks
 * too, while the clock is shared and each task holds its own share.
 */
#include "engine/api_engines/llm/llm_wiring.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/api_engines/llm/llm_improve_flows.hpp"
#include "engine/api_engines/llm/llm_postprocess.hpp"
#include "engine/delivery/deliver.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

namespace brimvale::engine::api_engines::llm {
namespace {

class BlockingPoolPostprocessor final : public llm_step::LlmPostProcessor {
public:
    BlockingPoolPostprocessor(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm,
                              bool unchanged_is_error)
        : usage_(usage), clock_(std::move(clock)), local_llm_(local_llm), unchanged_is_error_(unchanged_is_error) {}

    void postprocess_text(llm_step::LlmRequest request, llm_step::LlmDone done) override {
        // The task captures copies of the members and not `this`, so the postprocessor may be
        // destroyed while a request is still queued or running.
        runtime::spawn_blocking([usage = &usage_, clock = clock_, local_llm = &local_llm_, request = std::move(request),
                                 done = std::move(done), unchanged_is_error = unchanged_is_error_] {
            // Settings sent with the request win; otherwise they are read when the task starts,
            // not when it was queued. The mode and the call then use this one snapshot, so a
            // change made meanwhile cannot mix old and new values.
            const SettingsSnapshot settings = request.settings.value_or(SettingsSnapshot::current());
            PostprocessCall call{*clock, *local_llm, request.translate_target, request.text, request.language,
                                 settings.get_str("llm_mode", "improve"), request.retry, usage, settings};
            auto outcome = run_postprocess(call, request.stop);
            // Each of the three ways out calls `done` once: the error, the unchanged answer, the
            // text.
            if (!outcome) return done(tl::unexpected(outcome.error()));
            if (unchanged_is_error && outcome->unchanged) {
                return done(tl::unexpected(AppError::engine("LLM answer left the text unchanged")));
            }
            done(std::move(outcome->text));
        });
    }

private:
    history::HistoryDb& usage_;
    RequiredShared<http::RetryClock> clock_;
    LocalLlm& local_llm_;
    bool unchanged_is_error_;
};

}  // namespace

std::shared_ptr<llm_step::LlmPostProcessor> make_llm_postprocessor(history::HistoryDb& usage,
                                                                RequiredShared<http::RetryClock> clock,
                                                                LocalLlm& local_llm) {
    return std::make_shared<BlockingPoolPostprocessor>(usage, std::move(clock), local_llm, false);
}

std::shared_ptr<llm_step::LlmPostProcessor> make_translation_postprocessor(history::HistoryDb& usage,
                                                                        RequiredShared<http::RetryClock> clock,
                                                                        LocalLlm& local_llm) {
    return std::make_shared<BlockingPoolPostprocessor>(usage, std::move(clock), local_llm, true);
}

AppResult<nlohmann::json> load_local_llm(LocalLlm& local_llm, const llm_step::EventEmitter& emit) {
    const std::string path = settings_cache::get_str("llm_local_model_path", "");
    // Any value but "cpu", "auto" included, asks for the GPU. The engine reuses a loaded model
    // only for the same path and the same GPU choice.
    const bool gpu = settings_cache::get_str("whisper_accelerator", "auto") != "cpu";
    if (emit) emit("bv:llm_loading", {{"active", true}});
    auto loaded = local_llm.load_model_now(path, gpu);
    // Sent before the result is looked at, so a failed load also ends the loading state that the
    // first event announced.
    if (emit) emit("bv:llm_loading", {{"active", false}});
    if (!loaded) return tl::unexpected(loaded.error());
    return nlohmann::json{{"loaded", true}};
}

void improve_clipboard_text_async(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm,
                                  BoolDone done) {
    runtime::spawn_blocking([&usage, clock = std::move(clock), &local_llm, done = std::move(done)] {
        done(improve_clipboard_flow(*platform::current_platform().clipboard,
                                    default_improve_text(usage, clock, local_llm)));
    });
}

void improve_text_and_copy_async(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm,
                                 const std::string& text, BoolDone done) {
    // `text` is copied into the task, as the caller's string may be gone by the time it runs.
    runtime::spawn_blocking([&usage, clock = std::move(clock), &local_llm, text, done = std::move(done)] {
        done(improve_text_and_copy(text, *platform::current_platform().clipboard,
                                   default_improve_text(usage, clock, local_llm)));
    });
}

history::PostprocessWithMode make_postprocess_with_mode(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock,
                                                       LocalLlm& local_llm) {
    return [&usage, clock = std::move(clock), &local_llm](const std::string& text, const std::string& mode,
                                                          bool allow_retries, bool record_usage) {
        // A null database pointer is how a call without usage recording is expressed.
        return postprocess_with_mode(*clock, local_llm, std::nullopt, text, "", mode, allow_retries,
                                     record_usage ? &usage : nullptr);
    };
}

}  // namespace brimvale::engine::api_engines::llm
