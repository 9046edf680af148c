/*
 * Recognises one preview window: the samples are resampled to 16 kHz, windows that are too short
 * are skipped, and the rest runs through whisper.cpp on the model already in the slot. The slot is
 * asked first and the decoding state's lock second, neither with a wait, so a busy model costs the
 * preview a tick instead of delaying other work. Results come back as trimmed words with their end
 * times, or as an outcome saying why there are none.
 */
#include "engine/streaming/whisper_preview_tick.hpp"

#include "engine/audio/resample.hpp"
#include "text/unicode_text.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "runtime/process_args.hpp"

#include <whisper.h>

#include <chrono>
#include <mutex>

namespace brimvale::engine::streaming {
namespace {

// Threads of a preview run: half the logical processors, in 2..8.
constexpr unsigned kMinThreads = 2;
constexpr unsigned kMaxThreads = 8;
constexpr unsigned kFallbackThreads = 8;

bool is_auto_language(const std::string& language) {
    return language.empty() || text::equals_ignore_ascii_case(language, "auto");
}

PreviewTickOutcome whisper_tick(whisper::WhisperSlot* slot, const std::vector<float>& samples,
                                const std::string& language, const std::string& prompt) {
    // A backend without Whisper has no model to preview with.
    if (slot == nullptr) return PreviewTickOutcome::unloaded();
    std::optional<whisper::LoadedWhisperModel> model;
    // A writer (a model load) holds the slot: skip rather than wait.
    if (!slot->model_within(std::chrono::milliseconds(0), model)) return PreviewTickOutcome::skipped();
    if (!model || !model->shared_state) return PreviewTickOutcome::unloaded();
    whisper::WhisperDecodingState& shared = *model->shared_state;
    // Held until the function returns, because the segments are read from this same state after
    // the run and another run would overwrite them.
    const auto running = shared.lock.try_hold();
    if (!running) return PreviewTickOutcome::skipped();

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = static_cast<int>(default_thread_count(kMinThreads, kMaxThreads, kFallbackThreads));
    const bool detect = is_auto_language(language);
    params.language = detect ? "auto" : language.c_str();
    // Set to true, whisper.cpp would stop once it had detected the language; "auto" alone detects
    // it and then goes on to transcribe.
    params.detect_language = false;
    params.translate = false;
    // Successive windows overlap, so text left in the state by the previous run must not be used
    // as context; earlier text comes in only through the prompt.
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // Needed for max_len below: whisper.cpp splits segments by length only when token timestamps
    // are on.
    params.token_timestamps = true;
    params.max_len = 1;  // with split_on_word: one word per segment
    params.split_on_word = true;
    params.suppress_blank = true;
    params.suppress_nst = true;
    if (!prompt.empty()) params.initial_prompt = prompt.c_str();

    const int rc = whisper_full_with_state(model->context.get(), shared.state, params, samples.data(),
                                           static_cast<int>(samples.size()));
    if (rc != 0) return PreviewTickOutcome::failed("preview inference: whisper_full returned " + std::to_string(rc));

    std::optional<std::string> detected;
    if (detect) {
        // Read only when detection was asked for; with a language given, the outcome carries none.
        if (const char* code = whisper_lang_str(whisper_full_lang_id_from_state(shared.state))) detected = code;
    }
    std::vector<PreviewWord> words;
    const int count = whisper_full_n_segments_from_state(shared.state);
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(shared.state, i);
        if (text == nullptr) return PreviewTickOutcome::failed("segment " + std::to_string(i) + ": no text");
        const std::string_view word = text::trim(text);
        // Blank segments are dropped so that a word is never empty and blanks don't shift the
        // positions compared between ticks.
        if (word.empty()) continue;
        words.push_back({std::string(word), whisper_full_get_segment_t1_from_state(shared.state, i)});
    }
    return PreviewTickOutcome::recognised(std::move(words), std::move(detected));
}

}  // namespace

PreviewTickOutcome live_preview_tick(residency::ModelBackend& models, audio::ResamplerCache& resamplers,
                                     const std::vector<float>& samples, std::uint32_t rate, service::Service service,
                                     const std::string& language, const std::string& prompt) {
    auto resampled = resamplers.resample_to_16k(samples, rate);
    if (!resampled) return PreviewTickOutcome::failed("resample: " + resampled.error());
    // Counted after resampling, so the limit is the same for each capture rate: 48000 samples at
    // 48 kHz come to about 16000 here. It precedes the service check, so a short window is skipped
    // even for an unsupported service.
    if (resampled->size() < kMinTickSamples16k) return PreviewTickOutcome::skipped();
    if (service == service::Service::WhisperCpp) return whisper_tick(models.whisper_slot(), *resampled, language, prompt);
    return PreviewTickOutcome::failed("preview_infer: unsupported service '" + std::string(service::name(service)) + "'");
}

}  // namespace brimvale::engine::streaming
