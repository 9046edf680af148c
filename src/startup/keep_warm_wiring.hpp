#pragma once
// Plugs microphone keep-warm, the start-up warm-up of the microphone and the
// live preview into the places that use them: the recording core's hooks
// (take-over of the pre-roll, stop, arming the preview), the start-up
// services (warm-up) and push-to-talk's recording backend (start and stop of
// keep-warm, which an automated run leaves off).
// REQUIRES: the recording core's hooks are installed (they are extended).

#include "hotkeys/ptt_tasks.hpp"

namespace brimvale::startup {

void install_keep_warm_and_preview();
// Fills the keep-warm members of push-to-talk's recording backend.
hotkeys::RecordingBackend with_keep_warm(hotkeys::RecordingBackend backend);

}  // namespace brimvale::startup
