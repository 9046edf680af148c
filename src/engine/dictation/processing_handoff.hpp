#pragma once
// The hand-over of a stopped recording to the transcription pipeline, shared
// by the stop command and the consumer loop's automatic stop: the watchdog of
// the processing run and process_recording.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "app_error.hpp"
#include "engine/dictation/process_recording.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::dictation {

// A processing run still unfinished after this is forced back to Idle.
inline constexpr auto kTranscriptionWatchdogTimeout = std::chrono::seconds(180);

struct Services;

// Starts the 180 s watchdog of `recorder`'s current processing generation, a
// timer on `clock`; `recorder` outlives it.
void spawn_transcription_watchdog(audio::Recorder& recorder, audio::AudioClock& clock);

// The processing stage of `services` (process_recording in the program),
// answered as JSON; a processing that answers anything but Processing ends
// the dictation: the state returns to Idle unless a newer run owns it.
AppResult<nlohmann::json> run_process_recording(Services& services, ProcessRequest request);

}  // namespace brimvale::engine::dictation
