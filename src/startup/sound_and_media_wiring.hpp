#pragma once
// Plugs the feedback cues, the output mute, the media pause and the saved
// recordings' retention into the places that use them: the recording members
// of the services, the engine command `list_audio_output_devices`, the
// insertion task's error cue and the engine initialisation's recording
// clean-up. (The saving stage itself is Services::start_save, filled by the
// subsystem wiring; the shutdown's unmute is wired with the shutdown steps.)

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::startup {

void install_sound_and_media_services(engine::audio::Services& services);

}  // namespace brimvale::startup
