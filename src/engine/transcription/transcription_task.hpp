#pragma once
// The transcription task of one dictation: makes sure the selected service's
// model is loaded (waiting at most 30 s for the load), recognises the
// prepared audio, and then either discards the result (the processing run
// was reset while recognition ran: cancel or watchdog) or delivers it and
// hands it to the history. It finally puts the recorder's state back from Processing
// to Idle; a task that ends any other way leaves that to its state guard.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "app_error.hpp"
#include "engine/audio/process_recording.hpp"
#include "engine/audio/recording_hooks.hpp"
#include "engine/transcription/transcription_result.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace brimvale::engine::transcription {

// How long recognition waits for the model (re)load before it goes ahead
// anyway; the load is not cancelled and may finish in the background.
inline constexpr std::chrono::seconds kModelReloadTimeout{30};

// What the task needs of the subsystems built elsewhere. Every empty member
// has the neutral behaviour documented beside it.
struct TranscriptionServices {
    // `transcribe_with_service`. Empty: the local dispatch of this build:
    // "whisper-cpp" (and, with a warning, any unknown name) on the Whisper
    // recogniser; "parakeet" and "gigaam" on their registered entries
    // (local_recognisers.hpp); the cloud services, and a local engine with no
    // entry, answer a Transcription error naming the missing recogniser.
    // `config` is the dictation's settings (language, vocabulary, the
    // service's own settings).
    std::function<AppResult<TranscriptionResult>(const std::string& service, audio::SharedAudio audio,
                                                 const SettingsSnapshot& config)>
        transcribe_with_service;
    // `reload_service_model`, blocking. Empty: `ensure_model_for_service`.
    std::function<void(const std::string& service)> reload_service_model;
};

// Installs the services (start-up; tests).
void install_transcription_services(TranscriptionServices services);
// A copy of the installed services.
TranscriptionServices transcription_services();

// The local dispatch described at `transcribe_with_service` above, for the
// dispatchers that handle other services themselves and hand on the rest.
AppResult<TranscriptionResult> transcribe_locally(const std::string& service, audio::SharedAudio audio,
                                                 const SettingsSnapshot& config);

// Reloads what `service` needs on the blocking pool, waiting at most
// `reload_timeout` (ERROR and go on after that), records engine activity and
// recognises `audio` with the settings of `config`. Shared by the dictation,
// the retry and the history's re-transcription. Blocks the calling task.
AppResult<TranscriptionResult> reload_and_transcribe(const std::string& service, audio::SharedAudio audio,
                                                     const SettingsSnapshot& config,
                                                     std::chrono::milliseconds reload_timeout = kModelReloadTimeout);

// The whole task for one dictation, run in the calling task. REQUIRES:
// the recorder's state entered Processing for `start.generation`.
void run_transcription_task(audio::TranscriptionTaskStart start);

// Spawns run_transcription_task detached on the runtime.
void spawn_transcription_task(audio::TranscriptionTaskStart start);

// The retry task's recognition for RecordingHooks::retry_transcribe: it
// recognises the kept audio and answers delivery ("Retry transcription") and
// the history save (no audio file) as the function the retry task runs
// unless its run was reset meanwhile.
std::function<void()> retry_transcribe(const audio::RetryJob& job);

// Wires the pipeline into the process: the processing entry's transcription
// stage (with `start_save` as its WAV-saving stage; empty: nothing saved),
// the retry hook of the recording hooks installed so far, and the router's
// `get_last_transcript`. Call at start-up after the recording hooks.
void install_transcription_pipeline(std::function<audio::PendingSave(audio::SharedAudio)> start_save = {});

}  // namespace brimvale::engine::transcription
