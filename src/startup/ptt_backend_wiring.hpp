#pragma once
// Push-to-talk's recording backend: the recording core's start, stop and
// cancel over the dictation pipeline's collaborators, and microphone
// keep-warm (which an automated run leaves off). A recording's take-over of
// the pre-roll, its stop and the live preview are calls of the recording
// commands on the services' keep-warm and preview.

#include "hotkeys/ptt_tasks.hpp"

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation

namespace brimvale::startup {

// The backend over `services`, which outlives it; a keep-warm run's limit
// follows the model load of `services`.
hotkeys::RecordingBackend wire_recording_backend(engine::dictation::Services& services);

}  // namespace brimvale::startup
