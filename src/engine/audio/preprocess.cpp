/*
 * Takes a captured recording through resampling, offset removal, gain, voice-activity trimming and
 * peak scaling, with each later step rewriting the same vector in place. The order matters: the
 * voice-activity model hears audio that the gain step has already raised, and the peak is measured
 * last, on what trimming left. Both gain steps return their factor, and the product travels with
 * the audio so that a later reader can work back to the captured level. Voice activity is optional
 * throughout, and its failures leave the samples as they were.
 */
#include "engine/audio/preprocess.hpp"

#include "engine/audio/resample.hpp"
#include "engine/audio/voice_activity.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <algorithm>
#include <cmath>

namespace brimvale::engine::audio {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

float seconds(std::size_t count, double rate) { return static_cast<float>(static_cast<double>(count) / rate); }

// Samples pushed past full scale are flattened: with a gain of 10, a sample of 0.2 becomes 1.0,
// not 2.0. Dividing by the gain therefore restores only samples that did not hit the limit.
void scale_clamped(std::vector<float>& samples, float gain) {
    for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

// Trimming and pause removal, both skipped when the
// voice-activity module is off, missing or fails.
void apply_voice_activity(std::vector<float>& samples, const SettingsSnapshot& settings, VoiceActivity* module) {
    auto ready = ready_voice_activity(module, kLogTarget, settings);
    if (!ready) return;
    // Still no model (a load that reported success without one): skip quietly.
    if (!ready->module->model_loaded()) return;
    VoiceActivity* vad = ready->module;
    const VoiceActivityConfig& config = ready->config;

    // An error and an empty result (no speech found) both keep the whole recording; this step
    // never drops it.
    auto trimmed = vad->apply_vad(samples, config);
    if (!trimmed) {
        log::warn(kLogTarget, "VAD failed: {}", trimmed.error().display());
    } else if (!trimmed->has_value()) {
        log::warn(kLogTarget, "VAD: no speech detected");
    } else {
        const float before = seconds(samples.size(), kTargetSampleRate);
        samples = std::move(**trimmed);
        log::info(kLogTarget, "VAD: trimmed {:.1f}s -> {:.1f}s", before, seconds(samples.size(), kTargetSampleRate));
    }

    // Runs on whatever trimming left, even when trimming failed or found no speech.
    if (settings.get_bool("silence_removal_enabled", false) && !config.continuous) {
        auto shorter = vad->remove_internal_silence(samples, config.threshold, config.min_speech_duration_ms);
        if (shorter) {
            const float before = seconds(samples.size(), kTargetSampleRate);
            samples = std::move(*shorter);
            log::info(kLogTarget, "VAD: removed internal silence {:.1f}s -> {:.1f}s", before,
                      seconds(samples.size(), kTargetSampleRate));
        }
    }
}

}  // namespace

// The result borrows `module` and carries its own copy of the config, so the module must outlive
// it.
std::optional<ReadyVoiceActivity> ready_voice_activity(VoiceActivity* module, std::string_view log_target,
                                                       const SettingsSnapshot& settings) {
    VoiceActivity* vad = module;
    VoiceActivityConfig config;
    if (vad) {
        config = vad->read_config(settings);
    } else {
        // Without a module the switch is read directly, so the warning below appears only when the
        // feature is on.
        config.enabled = settings.get_bool("vad_enabled", false);
    }
    if (!config.enabled) return std::nullopt;

    if (!vad) {
        log::warn(log_target, "VAD model failed to load, skipping silence trimming: {}",
                  "voice-activity detection is not available");
        return std::nullopt;
    }
    // Loads the model on first need. After a failed load the next call tries again, as the model
    // still counts as not loaded.
    if (!vad->model_loaded()) {
        if (auto loaded = vad->load_model(); !loaded) {
            log::warn(log_target, "VAD model failed to load, skipping silence trimming: {}", loaded.error().display());
            return std::nullopt;
        }
    }
    return ReadyVoiceActivity{vad, config};
}

AppResult<PreparedRecording> preprocess_recording(ResamplerCache& resamplers, std::vector<float> samples,
                                                  std::uint32_t sample_rate, VoiceActivity* voice_activity,
                                                  const SettingsSnapshot& config) {
    log::info(kLogTarget, "Processing audio: {:.1f}s ({} mono samples at {}Hz)",
              sample_rate == 0 ? 0.0f : seconds(samples.size(), sample_rate), samples.size(), sample_rate);
    auto resampled = resamplers.resample_to_16k(samples, sample_rate);
    if (!resampled) return tl::unexpected(AppError::engine("Resample failed: " + resampled.error()));
    // Swapping with an empty vector frees the captured samples before the later steps; clear()
    // would keep their memory.
    std::vector<float>().swap(samples);
    PreparedRecording out;
    out.audio = std::move(*resampled);
    log::info(kLogTarget, "Resampled to 16kHz: {} samples ({:.1f}s)", out.audio.size(),
              seconds(out.audio.size(), kTargetSampleRate));

    // The factors multiply: a gain of 4 here and 1.5 from the peak step give 6.
    out.applied_gain *= apply_agc(out.audio, config);
    apply_voice_activity(out.audio, config, voice_activity);
    out.applied_gain *= normalize_peak(out.audio, config);
    return out;
}

float apply_agc(std::vector<float>& samples, const SettingsSnapshot& config) {
    const std::size_t n = samples.size();
    if (n > 0) {
        // Summed in double because a minute at 16 kHz is 960,000 samples, enough for a float sum
        // to lose small values.
        double sum = 0.0;
        for (float s : samples) sum += static_cast<double>(s);
        const double mean = sum / static_cast<double>(n);
        if (!(std::abs(mean) < kDcThreshold)) {
            const auto offset = static_cast<float>(mean);
            for (float& s : samples) s -= offset;
        }
    }
    if (!config.get_bool("agc_enabled", false)) return 1.0f;

    float applied = 1.0f;
    if (n > 0) {
        double squares = 0.0;
        for (float s : samples) squares += static_cast<double>(s) * static_cast<double>(s);
        const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
        // Near-silence below the floor is left alone rather than amplified. An RMS of 0.02 gets
        // gain 4 and reaches 0.08; an RMS of 0.002 would need 40, is held to 10 and ends at 0.02.
        if (rms >= kAgcFloorRms && rms < kAgcTargetRms) {
            applied = std::min(kAgcTargetRms / rms, kAgcMaxGain);
            scale_clamped(samples, applied);
        }
    }
    log::info(kLogTarget, "AGC applied");
    return applied;
}

float normalize_peak(std::vector<float>& samples, const SettingsSnapshot& config) {
    if (!config.get_bool("normalize_enabled", false)) return 1.0f;
    float peak = 0.0f;
    for (float s : samples) {
        const float a = std::abs(s);
        if (a > peak) peak = a;  // a NaN compares false and is skipped
    }
    float applied = 1.0f;
    if (peak >= kPeakFloor) {
        // The gain can also lower the audio: a peak of 1.0 gives 0.97. A peak of 0.05 would need
        // 19.4, is held to 10 and ends at 0.5.
        const float gain = std::min(kPeakTarget / peak, kPeakMaxGain);
        if (!(std::abs(gain - 1.0f) < kPeakGainTolerance)) {
            scale_clamped(samples, gain);
            applied = gain;
        }
    }
    log::info(kLogTarget, "Normalization applied");
    return applied;
}

}  // namespace brimvale::engine::audio
