#pragma once
// Recognition of prepared audio: makes sure the selected service's model is
// loaded (waiting at most 30 s for the load) and recognises the audio with
// the recognisers of the build.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "errors/app_error.hpp"
#include "engine/audio/preprocess.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "engine/transcription/recognisers.hpp"

#include <chrono>
#include <string>

namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::transcription {

// How long recognition waits for the model (re)load before it goes ahead
// anyway; the load is not cancelled and may finish in the background.
inline constexpr std::chrono::seconds kModelReloadTimeout{30};

// The local dispatch of this build, for the dispatchers that handle other
// services themselves and hand on the rest: "whisper-cpp" (and, with a
// warning naming the `service` setting of `config`, Unknown) on the Whisper
// recogniser; "parakeet" and
// "gigaam" on the recognisers of `local`; the cloud services, and a local
// engine whose recogniser is empty, answer a Transcription error naming the
// missing recogniser. Each recognition is counted on the inference counters
// of `models` while it runs, and Whisper recognises with the model in its
// slot (ModelLoad "No model loaded" when `models` has no Whisper slot).
AppResult<recognition_result::TranscriptionResult> transcribe_locally(const LocalRecognisers& local, residency::ModelBackend& models,
                                                 service::Service service, audio::SharedAudio audio,
                                                 const SettingsSnapshot& config);

// Recognition without the cloud: transcribe_locally over `local` and
// `models`, and the reload ensure_model_for_service on `models`, which
// outlives the value.
Recognisers local_recognisers(residency::ModelBackend& models, LocalRecognisers local = {});

// What recognition uses: the recognisers of the build, the model backend
// they recognise with and reload, and the recorder that counts a reload as
// work in flight and records the engine's activity. Each member outlives the
// recognition.
struct RecognitionContext {
    const Recognisers& recognisers;
    residency::ModelBackend& models;
    audio::Recorder& recorder;
};

// Reloads what `service` needs on the blocking pool (the model and its load
// options chosen by `config`), waiting at most `reload_timeout` (ERROR and go
// on after that), records engine activity on `context.recorder` and
// recognises `audio` with the settings of `config`, through
// `context.recognisers`. Its log lines name the service as
// service::shown_name does with `config`. Shared by the dictation, the
// retry, the history's re-transcription and the file transcription. Blocks
// the calling task.
AppResult<recognition_result::TranscriptionResult> reload_and_transcribe(const RecognitionContext& context, service::Service service,
                                                     audio::SharedAudio audio, const SettingsSnapshot& config,
                                                     std::chrono::milliseconds reload_timeout = kModelReloadTimeout);

}  // namespace brimvale::engine::transcription
