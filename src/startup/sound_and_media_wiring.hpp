#pragma once
// Plugs the output devices, the error cue and the saved recordings'
// retention into the places that use them: the engine command
// `list_audio_output_devices`, the insertion task's error cue and the engine
// initialisation's recording clean-up. (A recording's cues, mute and media
// pause are named in startup::wire_recording_hooks, the saving stage is
// Services::start_save, and the shutdown's unmute is wired with the shutdown
// steps.)

namespace brimvale::startup {

void install_sound_and_media_services();

}  // namespace brimvale::startup
