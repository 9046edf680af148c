/*
 * Turns chunks of samples into meter values and fits the meter's range to the speaker. Each chunk
 * goes through chunk_level, and the loud ones update the minimum, maximum and running peak. On a
 * chunk that emits, on_chunk adjusts the range in the shared LevelMeterState first and then has
 * normalized_level place the chunk in it, so a new range already applies to the value returned.
 */
#include "engine/audio/level_meter.hpp"

#include "engine/audio/recording_data.hpp"

#include <algorithm>
#include <cmath>

namespace brimvale::engine::audio {
namespace {

// Adaptation starts once this many chunks passed with enough loud ones.
constexpr std::uint32_t kAdaptAfterChunks = 90;
constexpr std::uint64_t kAdaptMinLoudChunks = 10;  // more than this
// The running peak sinks by this much every 10 chunks, dB.
constexpr float kPeakDecayDb = 0.15f;
// With no louder chunk in between, 70 chunks lower the peak by 7 × 0.15 = 1.05 dB.
constexpr std::uint32_t kPeakDecayEvery = 10;
constexpr std::uint32_t kEmitEvery = 3;

}  // namespace

float chunk_level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum_sq = 0.0f;
    for (float s : samples) sum_sq += s * s;
    float peak = 0.0f;
    for (float s : samples) {
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    float rms = std::sqrt(sum_sq / static_cast<float>(samples.size()));
    // A NaN or infinite sample spoils the sum of squares; the chunk is then judged by its finite
    // peak alone.
    if (!std::isfinite(rms)) rms = 0.0f;
    return 0.6f * rms + 0.4f * peak;
}

float normalized_level(float level, float floor_db, float ceiling_db) {
    if (level <= 0.0f) return 0.0f;
    // A level of 0.1 is -20 dB; between a floor of -60 and a ceiling of -10 it gives 40 / 50 =
    // 0.8.
    const float db = 20.0f * std::log10(level);
    if (db < floor_db) return 0.0f;
    if (ceiling_db - floor_db <= 0.0f) return 1.0f;
    return std::clamp((db - floor_db) / (ceiling_db - floor_db), 0.0f, 1.0f);
}

std::optional<float> LevelMeter::on_chunk(std::span<const float> samples) {
    const float level = chunk_level(samples);
    if (level > 0.0f) {
        const float db = 20.0f * std::log10(level);
        if (db > kLoudChunkDb) {
            min_db_ = std::min(min_db_, db);
            max_db_ = std::max(max_db_, db);
            running_peak_ = std::max(running_peak_, db);
            ++loud_count_;
        }
    }
    ++chunk_counter_;
    if (chunk_counter_ % kPeakDecayEvery == 0 && running_peak_ != kUnsetLow) running_peak_ -= kPeakDecayDb;
    if (chunk_counter_ % kEmitEvery != 0) return std::nullopt;

    if (chunk_counter_ >= kAdaptAfterChunks && loud_count_ > kAdaptMinLoudChunks) {
        if (!calibrated_) {
            levels_.set_noise_floor_db(std::clamp(min_db_ - 3.0f, kCalibrationFloorMin, kCalibrationFloorMax));
            levels_.set_speech_ceiling_db(clamp_ceiling_db(running_peak_ + 3.0f));
        } else {
            // A higher target is taken at once, and a ceiling at most 2 dB above the target stays.
            // With the ceiling at -10 and the target at -20, one step gives -9.5 - 1.0 = -10.5.
            const float target = running_peak_ + 3.0f;
            const float current = levels_.speech_ceiling_db();
            if (target > current) {
                levels_.set_speech_ceiling_db(clamp_ceiling_db(target));
            } else if (current > target + 2.0f) {
                // Sinks slowly, so one quiet stretch does not squash the meter.
                levels_.set_speech_ceiling_db(clamp_ceiling_db(0.95f * current + 0.05f * target));
            }
        }
    }
    const float value = normalized_level(level, levels_.noise_floor_db(), levels_.speech_ceiling_db());
    levels_.set_current_audio_level(value);
    return value;
}

SessionLevels LevelMeter::session() const {
    SessionLevels s;
    s.loud_count = loud_count_;
    // Extremes still unset are not copied, so the sentinels do not leave the meter.
    if (min_db_ != kUnsetHigh) s.min_db = min_db_;
    if (max_db_ != kUnsetLow) s.max_db = max_db_;
    if (running_peak_ != kUnsetLow) s.running_peak = running_peak_;
    return s;
}

}  // namespace brimvale::engine::audio
