#pragma once
// The transcription task of one dictation: makes sure the selected service's
// model is loaded (waiting at most 30 s for the load), recognises the
// prepared audio, and then either discards the result (the processing run
// was reset while recognition ran: cancel or watchdog) or delivers it and
// hands it to the history. It finally puts the recorder's state back from Processing
// to Idle; a task that ends any other way leaves that to its state guard.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "app_error.hpp"
#include "engine/dictation/process_recording.hpp"
#include "engine/audio/recording_hooks.hpp"
#include "engine/model_loader.hpp"
#include "engine/transcription/transcription_result.hpp"
#include "engine/transcription/transcription_services.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation

namespace brimvale::engine::transcription {

// How long recognition waits for the model (re)load before it goes ahead
// anyway; the load is not cancelled and may finish in the background.
inline constexpr std::chrono::seconds kModelReloadTimeout{30};

// The local dispatch described at TranscriptionServices::transcribe_with_service, with the
// local recognisers of `services`, for the dispatchers that handle other
// services themselves and hand on the rest. Each recognition is counted on
// the inference counters of `models` while it runs, and Whisper recognises
// with the model in its slot (ModelLoad "No model loaded" when `models` has
// no Whisper slot).
AppResult<TranscriptionResult> transcribe_locally(const TranscriptionServices& services, ModelBackend& models,
                                                 const std::string& service, dictation::SharedAudio audio,
                                                 const SettingsSnapshot& config);

// Reloads what `service` needs on the blocking pool (the model and its load
// options chosen by `config`), waiting at most `reload_timeout` (ERROR and go
// on after that), records engine activity on `services.recorder` and
// recognises `audio` with the settings of `config`, through the recognisers
// of `services.transcription` (the reload without one of its own:
// ensure_model_for_service on `services.model_backend`). Shared by the
// dictation, the retry, the history's re-transcription and the file
// transcription. Blocks the calling task.
AppResult<TranscriptionResult> reload_and_transcribe(const dictation::Services& services, const std::string& service,
                                                     dictation::SharedAudio audio, const SettingsSnapshot& config,
                                                     std::chrono::milliseconds reload_timeout = kModelReloadTimeout);

// The whole task for one dictation, run in the calling task: recognition,
// delivery, the history entry. REQUIRES: the recorder's state entered
// Processing for `start.generation`; `services` outlives the task.
void run_transcription_task(dictation::Services& services, dictation::TranscriptionTaskStart start);

// Spawns run_transcription_task detached on the runtime.
void spawn_transcription_task(dictation::Services& services, dictation::TranscriptionTaskStart start);

// The retry task's recognition: it recognises the kept audio and answers
// delivery ("Retry transcription") and the history save (no audio file) as
// the function the retry task runs unless its run was reset meanwhile.
std::function<void()> retry_transcribe(dictation::Services& services, const audio::RetryJob& job);

}  // namespace brimvale::engine::transcription
