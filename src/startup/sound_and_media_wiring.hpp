#pragma once
// Plugs the output devices, the error cue and the saved recordings'
// retention into the places that use them: the engine command
// `list_audio_output_devices`, the insertion task's error cue and the engine
// initialisation's recording clean-up. (A recording's cues, mute and media
// pause are named in startup::wire_recording_hooks, the saving stage is
// Services::start_save, and the shutdown's unmute is wired with the shutdown
// steps.)

#include "engine/audio/feedback_player.hpp"
#include "platform/platform.hpp"

namespace brimvale::startup {

// The error cue plays on `cues`; the output devices listed are those of
// `platform`. Both outlive the commands and the insertion tasks.
void install_sound_and_media_services(engine::audio::FeedbackPlayer& cues, platform::Platform& platform);

}  // namespace brimvale::startup
