#pragma once
// The live preview: while a recording runs, a task of its own recognises the
// latest stretch of the recording's buffer (the window) at an adaptive interval with
// the loaded local model and sends the interface `bv:live_preview` events
// {"committed", "pending", "active"} ("reason" in the last one). Committed
// words are those two consecutive ticks agreed on; pending is the rest of the
// latest recognition. It never touches the final transcription, and every
// failure ends it quietly with a reason.
// Log target `brimvale_lib::engine::streaming`.

#include "engine/audio/audio_channels.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/residency/model_loader.hpp"
#include "service/service.hpp"
#include "engine/streaming/preview_transcript.hpp"
#include "required_call.hpp"
#include "settings/settings_snapshot.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::audio {
class Recorder;
class ResamplerCache;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::streaming {

// What one tick's recognition answered.
struct PreviewTickOutcome {
    enum class Kind { Words, Skipped, Unloaded, Failed };
    Kind kind = Kind::Skipped;
    std::vector<PreviewWord> words;       // Words
    std::optional<std::string> language;  // Words: the detected language, if any
    std::string error;                    // Failed

    static PreviewTickOutcome skipped() { return {}; }
    static PreviewTickOutcome unloaded() { return {Kind::Unloaded, {}, std::nullopt, {}}; }
    static PreviewTickOutcome failed(std::string text) { return {Kind::Failed, {}, std::nullopt, std::move(text)}; }
    static PreviewTickOutcome recognised(std::vector<PreviewWord> words, std::optional<std::string> language) {
        return {Kind::Words, std::move(words), std::move(language), {}};
    }
};

// What a preview needs of the model management: whether the service's model
// is loaded on the GPU, and the blocking recognition of one window (samples
// at `rate`, the language, the prompt); and the recorder whose recording it
// follows.
struct PreviewServices {
    std::function<bool(service::Service service)> model_ready;
    std::function<PreviewTickOutcome(const std::vector<float>& samples, std::uint32_t rate, service::Service service,
                                     const std::string& language, const std::string& prompt)>
        run_tick;
    // The preview ends ("ended") once this recorder leaves Recording, or at
    // its first check while this is null.
    const audio::Recorder* recorder = nullptr;
    // The clock the interval, the tick time-out and the latencies are
    // measured on: the recording's (Services::clock) in the program; the
    // machine's monotonic clock unless given.
    RequiredShared<audio::AudioClock> clock = std::make_shared<audio::SystemAudioClock>();
    // True while a preview task armed with these services (or a copy of
    // them) runs: the copies, the running task's own included, share it, so
    // one preview runs at a time per services value and the task clears it
    // last, whatever became of the value it was armed with.
    RequiredShared<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
};
// preview_model_ready over `backend`, the tick on the model in the Whisper
// slot of `backend` resampling with `resamplers`, `recorder` (all three
// outlive the value) and `clock`.
PreviewServices default_preview_services(residency::ModelBackend& backend, const audio::Recorder& recorder,
                                         RequiredShared<audio::AudioClock> clock, audio::ResamplerCache& resamplers);

struct PreviewRequest {
    service::Service service = service::Service::WhisperCpp;
    std::string language;      // the `transcribe_language` setting, possibly empty or "auto"
    std::string custom_words;  // possibly empty
    std::uint32_t rate = 0;    // the capture rate, never 0
    // The recording being previewed; declared before `stop`, its
    // subscription, which must end first.
    std::shared_ptr<const audio::Recording> recording;
    std::unique_ptr<audio::StopSignal::Subscription> stop;  // of the recording's stop signal
};

// The preview task itself, run to its end on the calling thread; clears
// `services.active` as its very last action. Waits and latencies are
// measured on `services.clock`.
void run_live_preview(PreviewRequest request, const PreviewServices& services);

// Arms the preview of a recording that has just started with `service`,
// reading the language and custom words from the dictation's settings:
// nothing while the onboarding wizard runs, when the model is not on the GPU,
// at a recording rate of 0, or while an earlier preview task armed with
// `services` (or a copy) still runs.
// Otherwise the task is started on a thread of its own. Answers whether it was.
bool arm_live_preview(service::Service service, std::shared_ptr<audio::Recording> recording,
                      const SettingsSnapshot& config, const PreviewServices& services);

}  // namespace brimvale::engine::streaming
