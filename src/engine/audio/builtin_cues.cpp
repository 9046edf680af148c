#include "engine/audio/builtin_cues.hpp"

#include "engine/wav/wav_pcm16.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace brimvale::engine::audio {
namespace {

constexpr std::uint32_t kChimeRate = 24000;
constexpr std::uint16_t kChimeChannels = 2;
constexpr std::size_t kChimeFrames = 22'094;
constexpr std::uint32_t kErrorRate = 44100;
constexpr std::uint16_t kErrorChannels = 1;
constexpr std::size_t kErrorFrames = 9'702;
// 13 characters and the terminating zero: the 14-byte tag of the chimes.
constexpr auto kSoftwareTag = "Brimvale cues";

constexpr float kLowNoteHz = 880.0f;    // A5
constexpr float kHighNoteHz = 1318.5f;  // E6
constexpr float kBuzzHz = 196.0f;       // G3
constexpr float kBuzzBeatHz = 207.7f;   // G#3: a rough, unmistakable beat against G3
constexpr float kCueLevel = 0.35f;
// How fast a chime note dies away (1/s), and the length of the soft edges
// that keep a note's start and the cue's end from clicking.
constexpr float kNoteDecayPerSec = 5.0f;
constexpr float kEdgeSecs = 0.005f;

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

float edge_gain(float t, float length) {
    return std::clamp(std::min(t, length - t) / kEdgeSecs, 0.0f, 1.0f);
}

// Two bell-like notes, the second starting at 40 % of the cue, each with its
// octave overtone and dying away; the same in both channels.
SoundBytes chime(float first_hz, float second_hz) {
    const float length = static_cast<float>(kChimeFrames) / static_cast<float>(kChimeRate);
    const float second_at = 0.4f * length;
    std::vector<float> frames(kChimeFrames * kChimeChannels);
    for (std::size_t i = 0; i < kChimeFrames; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(kChimeRate);
        const bool second = t >= second_at;
        const float hz = second ? second_hz : first_hz;
        const float local = second ? t - second_at : t;
        const float tone = std::sin(kTwoPi * hz * local) + 0.3f * std::sin(kTwoPi * 2.0f * hz * local);
        const float envelope = std::exp(-kNoteDecayPerSec * local) * std::min(local / kEdgeSecs, 1.0f);
        const float v = kCueLevel * envelope * edge_gain(t, length) * tone / 1.3f;
        std::fill_n(frames.begin() + static_cast<std::ptrdiff_t>(i * kChimeChannels), kChimeChannels, v);
    }
    const std::string wav = wav::encode_pcm16_wav(frames, {kChimeChannels, kChimeRate, kSoftwareTag});
    return SoundBytes(wav.begin(), wav.end());
}

SoundBytes buzz() {
    const float length = static_cast<float>(kErrorFrames) / static_cast<float>(kErrorRate);
    std::vector<float> frames(kErrorFrames);
    for (std::size_t i = 0; i < kErrorFrames; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(kErrorRate);
        const float tone = std::sin(kTwoPi * kBuzzHz * t) + std::sin(kTwoPi * kBuzzBeatHz * t) +
                           0.25f * std::sin(kTwoPi * 3.0f * kBuzzHz * t);
        frames[i] = kCueLevel * edge_gain(t, length) * tone / 2.25f;
    }
    const std::string wav = wav::encode_pcm16_wav(frames, {kErrorChannels, kErrorRate, {}});
    return SoundBytes(wav.begin(), wav.end());
}

}  // namespace

const SoundBytes& builtin_start_sound() {
    static const SoundBytes sound = chime(kLowNoteHz, kHighNoteHz);
    return sound;
}

const SoundBytes& builtin_stop_sound() {
    static const SoundBytes sound = chime(kHighNoteHz, kLowNoteHz);
    return sound;
}

const SoundBytes& builtin_error_sound() {
    static const SoundBytes sound = buzz();
    return sound;
}

}  // namespace brimvale::engine::audio
