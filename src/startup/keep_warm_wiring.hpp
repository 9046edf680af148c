#pragma once
// Plugs microphone keep-warm into push-to-talk's recording backend (start
// and stop of keep-warm, which an automated run leaves off). A recording's
// take-over of the pre-roll, its stop and the live preview are named in
// startup::wire_recording_hooks.

#include "hotkeys/ptt_tasks.hpp"

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::startup {

// Fills the keep-warm members of push-to-talk's recording backend; a run's
// limit follows the model load of `services`, which outlives the backend.
hotkeys::RecordingBackend with_keep_warm(engine::audio::Services& services, hotkeys::RecordingBackend backend);

}  // namespace brimvale::startup
