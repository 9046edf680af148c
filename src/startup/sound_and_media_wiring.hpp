#pragma once
// Plugs the feedback cues, the output mute, the media pause and the saved
// recordings' retention into the places that use them: the recording core's
// hooks, the engine commands `preview_sound` and `list_audio_output_devices`,
// the insertion task's error cue, the engine initialisation's recording
// clean-up and the exit handler's unmute. (The saving stage itself is handed
// to the transcription pipeline where that is installed.)
// REQUIRES: the recording core's hooks are installed (they are extended).

namespace brimvale::startup {

void install_sound_and_media_services();

}  // namespace brimvale::startup
