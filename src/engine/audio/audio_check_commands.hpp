#pragma once
// Installs the engine commands of the microphone checks, the device list and
// diagnosis, and the audio tracks of media files.

namespace brimvale::engine::audio {

void install_audio_check_commands();

}  // namespace brimvale::engine::audio
