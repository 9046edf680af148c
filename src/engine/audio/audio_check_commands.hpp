#pragma once
// Installs the engine commands of the microphone checks, the device list and
// diagnosis, and the audio tracks of media files.

namespace brimvale::engine::audio {

class Recorder;

// The microphone checks refuse while `recorder` (which outlives the router)
// is not Idle.
void install_audio_check_commands(const Recorder& recorder);

}  // namespace brimvale::engine::audio
