#pragma once
// The level meter of a running recording: per chunk a level (0.6 × rms +
// 0.4 × peak), every third chunk a normalised 0..1 value between the noise
// floor and the speech ceiling, and the adaptation of that range to the
// speaker. It also gathers what the calibration merge needs at the end.

#include "engine/audio/calibration.hpp"
#include "engine/audio/recording_data.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace brimvale::engine::audio {

// Chunks at or below this level are not counted as sound, dB.
inline constexpr float kLoudChunkDb = -55.0f;

// 0.6 × rms + 0.4 × peak of the samples (rms 0 when not finite; the peak
// over the finite samples); 0 for an empty chunk.
float chunk_level(std::span<const float> samples);
// The level placed between floor and ceiling (dB), clamped to 0..1; 0 below
// the floor, 1 when the ceiling is not above the floor.
float normalized_level(float level, float floor_db, float ceiling_db);

class LevelMeter {
public:
    // Adapts and stores into `levels` (the recorder's, which outlives the
    // meter). `calibrated`: a stored calibration seeded the range, so the
    // floor stays.
    LevelMeter(LevelMeterState& levels, bool calibrated) : levels_(levels), calibrated_(calibrated) {}

    // Meters one chunk; on every third chunk adapts the noise floor and the
    // speech ceiling of `levels`, stores its current audio level and answers
    // the value to emit as `bv:audio_level`.
    std::optional<float> on_chunk(std::span<const float> samples);

    std::uint32_t chunk_counter() const { return chunk_counter_; }
    SessionLevels session() const;

private:
    static constexpr float kUnsetLow = std::numeric_limits<float>::lowest();
    static constexpr float kUnsetHigh = std::numeric_limits<float>::max();

    LevelMeterState& levels_;
    bool calibrated_;
    std::uint32_t chunk_counter_ = 0;
    std::uint64_t loud_count_ = 0;
    float min_db_ = kUnsetHigh;
    float max_db_ = kUnsetLow;
    float running_peak_ = kUnsetLow;
};

}  // namespace brimvale::engine::audio
