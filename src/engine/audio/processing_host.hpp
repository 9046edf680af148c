#pragma once
// The process-wide ProcessingHost: the recorder's state and retry entry, NOISE_FLOOR_DB
// of the recording core, events through the application handle, and two
// slots for stages built elsewhere (saving the WAV file, the transcription
// task). An empty slot saves nothing / starts no task and logs that it did not.

#include "engine/audio/process_recording.hpp"

#include <functional>

namespace brimvale::engine::audio {

struct ProcessingStages {
    // `save_recording` on the blocking pool; its pending path.
    std::function<PendingSave(SharedAudio)> start_save;
    // `run_transcription_task`, spawned detached.
    std::function<void(TranscriptionTaskStart)> spawn_transcription_task;
};

// Installs the stages (start-up; tests). A running dictation keeps the
// stage it already took.
void install_processing_stages(ProcessingStages stages);
// A copy of the installed stages.
ProcessingStages processing_stages();

ProcessingHost& default_processing_host();

}  // namespace brimvale::engine::audio
