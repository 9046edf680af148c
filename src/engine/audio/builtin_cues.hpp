#pragma once
// The three built-in feedback cues as complete WAV files (RIFF/WAVE, 16-bit
// integer PCM), made once on first use:
// - builtin_start_sound(): 2 channels, 24000 Hz, 22,094 frames (88,454 bytes,
//   with a LIST/INFO chunk between "fmt " and "data"), a rising two-note chime;
// - builtin_stop_sound(): the same format, a falling chime;
// - builtin_error_sound(): 1 channel, 44100 Hz, 9,702 frames (19,448 bytes), a
//   short low buzz.

#include <cstdint>
#include <vector>

namespace brimvale::engine::audio {

using SoundBytes = std::vector<std::uint8_t>;

const SoundBytes& builtin_start_sound();
const SoundBytes& builtin_stop_sound();
const SoundBytes& builtin_error_sound();

}  // namespace brimvale::engine::audio
