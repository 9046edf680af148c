#pragma once
// Recognition of prepared audio: makes sure the selected service's model is
// loaded (waiting at most 30 s for the load) and recognises the audio with
// the recognisers of the build.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "app_error.hpp"
#include "engine/dictation/process_recording.hpp"
#include "engine/model_loader.hpp"
#include "engine/transcription/transcription_result.hpp"
#include "engine/transcription/transcription_services.hpp"

#include <chrono>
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

}  // namespace brimvale::engine::transcription
