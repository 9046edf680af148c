#pragma once
// Plugs microphone keep-warm and the live preview into the places that use
// them: the recording members of the services (take-over of the pre-roll,
// stop, arming the preview) and push-to-talk's recording backend (start and
// stop of keep-warm, which an automated run leaves off).

#include "hotkeys/ptt_tasks.hpp"

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::startup {

void install_keep_warm_and_preview(engine::audio::Services& services);
// Fills the keep-warm members of push-to-talk's recording backend; a run's
// limit follows the model load of `services`, which outlives the backend.
hotkeys::RecordingBackend with_keep_warm(engine::audio::Services& services, hotkeys::RecordingBackend backend);

}  // namespace brimvale::startup
