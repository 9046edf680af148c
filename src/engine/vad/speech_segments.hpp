#pragma once
// Speech segments in 16 kHz audio: the voice-activity model scores 512-sample
// frames (each with the 64 samples before it as context), and a state machine
// turns the scores into segments: two speech frames in a row confirm speech
// (with 10 frames of pre-roll before the onset), and 15 non-speech frames in a
// row end it.
// Log target `brimvale_lib::engine::vad`.

#include "errors/app_error.hpp"

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace brimvale::engine::vad {

inline constexpr std::size_t kVadFrame = 512;          // 32 ms
inline constexpr std::size_t kVadContext = 64;
inline constexpr std::size_t kVadStateSize = 256;      // (2, 1, 128)
inline constexpr std::int64_t kVadSampleRate = 16000;
inline constexpr std::uint32_t kConfirmFrames = 2;
inline constexpr std::uint32_t kPrerollFrames = 10;    // 320 ms
inline constexpr std::uint32_t kHangoverFrames = 15;
inline constexpr std::uint64_t kSamplesPerMs = 16;

struct SpeechSegment {
    std::uint64_t start = 0;  // sample index
    std::uint64_t end = 0;    // exclusive

    bool operator==(const SpeechSegment&) const = default;
};

// The segments of `n` samples whose frames scored `probabilities` (one per
// whole frame) against `threshold`. A score that is not finite warns and
// counts as silence.
std::vector<SpeechSegment> segments_from_probabilities(std::span<const float> probabilities, std::size_t n,
                                                       float threshold);

// Scores one frame: the 576 input values (context then frame) and the 256
// state values in, the probability out and the state replaced. Errors end the
// detection with their text.
using FrameScorer = std::function<tl::expected<float, std::string>(std::span<float> input, std::span<float> state)>;

// The segments of `samples` as the scorer sees them. Errors are Engine.
AppResult<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples, float threshold,
                                                             const FrameScorer& score);
// With the voice-activity session (inputs `input`, `state`, `sr`; outputs
// `output`, `stateN`); the caller holds the session's lock.
AppResult<std::vector<SpeechSegment>> detect_speech_segments(Ort::Session& session, std::span<const float> samples,
                                                             float threshold);

}  // namespace brimvale::engine::vad
