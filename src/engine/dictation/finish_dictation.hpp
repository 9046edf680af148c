#pragma once
// The end of a dictation, from its stopped recording to its history entry:
//
//   finish_stopped_recording → finish_dictation → process_recording →
//   preparation::prepare_recording → spawn_transcription_task →
//   run_transcription_task: transcription::reload_and_transcribe →
//   delivery::deliver (with the insertion) → history_save::save_history_entry
//
// The stop command and the consumer loop's automatic stop hand their
// recording to finish_stopped_recording; the retry command hands its kept
// audio to finish_retried_dictation, which starts the same transcription task
// without the preparation.
// Log targets `brimvale_lib::engine::audio::recording_lifecycle` (the
// watchdog), `brimvale_lib::engine::audio::recording_io` (a reset retry) and
// `brimvale_lib::engine::audio::transcription_pipeline`.

#include "errors/app_error.hpp"
#include "app/events.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/history_save/recording_io.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/preparation/preparation.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::dictation {

// A processing run still unfinished after this is forced back to Idle.
inline constexpr auto kTranscriptionWatchdogTimeout = std::chrono::seconds(180);

struct Services;

// What a recording command (start, stop, cancel, retry) answers: where it
// left the dictation and, for a cancelled one, why ("" when a recording was
// simply thrown away). The router makes the command's JSON answer of it.
struct RecordingAnswer {
    enum class Status { Recording, Processing, Cancelled, Retrying };
    Status status = Status::Processing;
    std::string reason;

    static RecordingAnswer cancelled(std::string reason = {}) { return {Status::Cancelled, std::move(reason)}; }
    // The preparation's answer: Processing, or Cancelled with its reason.
    static RecordingAnswer of(const preparation::ProcessingAnswer& prepared);
    friend bool operator==(const RecordingAnswer&, const RecordingAnswer&) = default;
};

// What the transcription task is started with: the prepared recording and
// the dictation it belongs to, whose service it is recognised with, whose
// window receives the text and whose generation is the run's. The run reads
// its settings from the dictation and ends it when it lets go.
struct TranscriptionTaskStart {
    audio::SharedAudio audio;
    // The recording's WAV save; none for a retry, whose audio is not saved
    // again.
    history_save::PendingSave saved_path;
    float duration_secs = 0.0f;
    dictation_value::DictationPtr dictation;
    // A retry of the kept audio: delivered as "Retry transcription", and a
    // run reset meanwhile keeps the audio for another retry.
    bool retry = false;
};

// The kept audio of the last dictation, handed to a retry, and the
// dictation the retry is: the settings as they were when it was asked
// (dictation_starting_now), the kept target window and the retry's
// processing generation.
struct RetryJob {
    dictation_value::DictationPtr dictation;
    std::shared_ptr<const std::vector<float>> samples;  // mono, 16000 Hz
    float duration_secs = 0.0f;
};

// A dictation that starts now, belonging to no recording: the settings as
// they are (their service included), for `target_hwnd`.
dictation_value::Dictation dictation_starting_now(std::optional<std::int64_t> target_hwnd);

// Starts the 180 s watchdog of `recorder`'s current processing generation, a
// timer on `clock` that announces a forced reset on `events`; `recorder` and
// `events` outlive it.
void spawn_transcription_watchdog(audio::Recorder& recorder, audio::AudioClock& clock, Events& events);

// The dictation a stop hands on: `running` (the one the recorder's state
// holds) with the processing generation `generation` of its run. A state
// that a test put into the recorder by hand holds no dictation: then the
// settings as they are now, for no window in particular.
dictation_value::Dictation stopped_dictation(const dictation_value::DictationPtr& running, std::uint64_t generation);

// Finishes a stopped recording through process_recording: Processing, or
// Cancelled with the preparation's reason; a processing that answers anything but Processing ends the dictation (the
// preparation takes the state back to Idle). `dictation` carries the
// processing generation of its run (stopped_dictation).
AppResult<RecordingAnswer> finish_dictation(Services& services, dictation_value::Dictation dictation, dictation_value::Samples audio);

// The hand-over of a stopped recording, shared by the stop command (once the
// consumer loop has ended) and the loop's own automatic stop: the watchdog of
// the current processing generation, the stream of `running`'s recording
// closed, `bv:recording_stopped` with `payload`, and the recording's buffer
// handed to finish_dictation as the run of that generation. REQUIRES: the
// recorder's state entered Processing for this stop.
AppResult<RecordingAnswer> finish_stopped_recording(Services& services, const dictation_value::DictationPtr& running,
                                                    const nlohmann::json& payload);

// preparation::prepare_recording, then the transcription task of a recording to be
// recognised (spawn_transcription_task); answers what the preparation
// answered.
AppResult<preparation::ProcessingAnswer> process_recording(Services& services, dictation_value::DictationPtr dictation, dictation_value::Samples audio);

// The whole task for one dictation, run in the calling task: recognition,
// delivery, the history entry. REQUIRES: `start.dictation` is set and the
// recorder's state entered Processing for its generation; `services`
// outlives the task.
void run_transcription_task(Services& services, TranscriptionTaskStart start);

// Spawns run_transcription_task detached on the runtime.
void spawn_transcription_task(Services& services, TranscriptionTaskStart start);

// Spawns the transcription task for the kept audio of `job` as a retry
// (TranscriptionTaskStart::retry), with no audio file for its history entry.
// REQUIRES: the recorder's state entered Processing for the generation of
// `job.dictation`.
void finish_retried_dictation(Services& services, RetryJob job);

}  // namespace brimvale::engine::dictation
