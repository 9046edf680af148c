#pragma once
// The hand-over of a stopped recording to the transcription pipeline, shared
// by the stop command and the consumer loop's automatic stop: the watchdog of
// the processing run and process_recording through the installed hook.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "app_error.hpp"
#include "engine/audio/recording_hooks.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

namespace brimvale::engine::audio {

// A processing run still unfinished after this is forced back to Idle.
inline constexpr auto kTranscriptionWatchdogTimeout = std::chrono::seconds(180);

// Starts the 180 s watchdog of the current processing generation.
void spawn_transcription_watchdog();

// The error of a stop when no transcription pipeline is installed.
inline constexpr std::string_view kNoPipelineError = "Transcription pipeline is not available";

// process_recording through the installed hook (see RecordingHooks). Without
// one the state returns to Idle and the answer is Engine kNoPipelineError.
AppResult<nlohmann::json> run_process_recording(ProcessRequest request);

}  // namespace brimvale::engine::audio
