#pragma once
// The three built-in feedback cues as complete WAV files (RIFF/WAVE, 16-bit
// integer PCM), made once on first use:
// - BUILTIN_START_SOUND: 2 channels, 24000 Hz, 22,094 frames (88,454 bytes,
//   with a LIST/INFO chunk between "fmt " and "data"), a rising two-note chime;
// - BUILTIN_STOP_SOUND: the same format, a falling chime;
// - BUILTIN_ERROR_SOUND: 1 channel, 44100 Hz, 9,702 frames (19,448 bytes), a
//   short low buzz.

#include <cstdint>
#include <vector>

namespace brimvale::engine::audio {

using SoundBytes = std::vector<std::uint8_t>;

const SoundBytes& builtin_start_sound();
const SoundBytes& builtin_stop_sound();
const SoundBytes& builtin_error_sound();

}  // namespace brimvale::engine::audio
