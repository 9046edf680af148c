#pragma once
// Transcription of prepared 16 kHz mono audio with the model in a
// WhisperSlot. Dictations share the model's decoding state (one at a time); a
// dictation that cannot get it within 2 s runs on a one-off state, and after
// three such dictations in a row (counted on the slot) the engine is reported
// wedged.
// Log targets `brimvale_lib::engine::whisper` and
// `brimvale_lib::engine::whisper::inference`.

#include "errors/app_error.hpp"
#include "errors/exception_text.hpp"
#include "settings/settings_snapshot.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "engine/whisper/whisper_model.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct whisper_full_params;

namespace brimvale::engine::whisper {

using recognition_result::TranscriptionResult;
using SharedSamples = std::shared_ptr<const std::vector<float>>;

// How long an entry waits for a local inference before giving up on it.
inline constexpr std::chrono::seconds INFERENCE_TIMEOUT{600};
inline constexpr std::chrono::seconds kModelReadLockWait{10};
inline constexpr std::chrono::seconds kSharedStateWait{2};
inline constexpr std::uint32_t kWedgedAfterFallbacks = 3;
// Audio shorter than one 30 s window is decoded as a single segment.
inline constexpr std::size_t kSingleSegmentLimit = 30 * 16000;

// What one await of a blocking inference ended with.
template <typename T>
struct InferenceOutcome {
    std::optional<T> value;
    std::optional<std::string> join_failure;  // the task threw
    bool elapsed = false;                     // the time-out passed first
};

// Runs `job` on the blocking pool and waits for it at most `timeout` (the
// deadline starts now). On time-out the job is abandoned, not stopped: it runs
// on and keeps whatever it locked until it returns.
template <typename T>
InferenceOutcome<T> await_inference(std::function<T()> job,
                                    std::chrono::milliseconds timeout = INFERENCE_TIMEOUT) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime::spawn_blocking([promise, job = std::move(job)] {
        try {
            promise->set_value(job());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    InferenceOutcome<T> out;
    if (future.wait_for(timeout) == std::future_status::timeout) {
        out.elapsed = true;
        return out;
    }
    try {
        out.value.emplace(future.get());
    } catch (const std::exception& e) {
        out.join_failure = exception_text(e, "brimvale_lib::engine::whisper");
    } catch (...) {
        out.join_failure = "unknown panic";
    }
    return out;
}

// The decoding parameters that depend on the machine and the model.
struct InferenceRequest {
    std::string language = "auto";  // "", "auto" in any case: detect
    std::string custom_words;       // the initial prompt; empty: none
    bool report_progress = false;   // emit bv:transcription_progress
    bool cpu_after_gpu_failure = false;  // fewer threads (see whisper_thread_count)
    bool on_gpu = false;
};

// The decoding parameters every dictation uses whatever the machine:
// no context from earlier text, single-segment output below one window,
// nothing printed, blank and non-speech tokens suppressed, and the
// fallback thresholds. `n_samples` is the length of the audio.
void apply_dictation_decoding(whisper_full_params& params, std::size_t n_samples);

// The percent a `bv:transcription_progress` event carries for Whisper's
// progress value, which passes 100 when a segment runs past the end of the
// audio: clamped to 0..100.
int transcription_progress_percent(int whisper_progress);

// One full transcription on `state`. Blocking.
AppResult<TranscriptionResult> run_whisper_inference(whisper_context* context, whisper_state* state,
                                                     const std::vector<float>& samples, const InferenceRequest& request);

// The thread count of a run: half the logical processors in 2..8, halved
// again (at least 2) when a GPU attempt failed and the model runs on the CPU
// after it. A machine without a usable GPU keeps the full count.
unsigned whisper_thread_count(bool cpu_after_gpu_failure);

// Transcribes with the model in `slot`; blocks the calling task. ModelLoad
// "No model loaded" without a model (whisper_no_model_error); every other
// failure is Transcription. The language and the vocabulary come from
// `config` (a dictation's settings).
AppResult<TranscriptionResult> transcribe_whisper(WhisperSlot& slot, SharedSamples samples, bool report_progress,
                                                  std::chrono::milliseconds timeout, const SettingsSnapshot& config);

// What a Whisper recognition answers when there is no model to run: also the
// answer of a model backend that holds no Whisper slot.
AppError whisper_no_model_error();

}  // namespace brimvale::engine::whisper
