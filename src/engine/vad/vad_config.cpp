/*
 * Reads the voice-activity keys one by one, giving each its own default and repairing a bad value
 * on the spot, so callers get a usable VadConfig and have no error to handle.
 */
#include "engine/vad/vad_config.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <cmath>

namespace brimvale::engine::vad {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::vad";
constexpr auto kOnlyProvider = "sherpa";

}  // namespace

VadConfig read_vad_config(const SettingsSnapshot& settings) {
    VadConfig config;
    const std::string provider = settings.get_str("vad_provider", kOnlyProvider);
    if (provider != kOnlyProvider) log::warn(kLogTarget, "Unknown VAD provider '{}', falling back to 'sherpa'", provider);

    const std::string mode = settings.get_str("vad_mode", "trim");
    // The comparison is exact: a missing key, a typo or "Pad" with a capital ends as Trim, without
    // a warning.
    config.mode = mode == "continuous" ? VadMode::Continuous : mode == "pad" ? VadMode::Pad : VadMode::Trim;

    const auto threshold = static_cast<float>(settings.get_f64("vad_threshold", kDefaultVadThreshold));
    // This check has to come before the clamp, because std::clamp hands a NaN back unchanged.
    if (!std::isfinite(threshold)) {
        log::warn(kLogTarget, "Non-finite vad_threshold ({}), falling back to default 0.24", threshold);
        config.threshold = kDefaultVadThreshold;
    } else {
        config.threshold = std::clamp(threshold, 0.0f, 1.0f);
    }

    config.enabled = settings.get_bool("vad_enabled", false);
    // The cap is applied in 64 bits, before the narrowing cast. Casting first would wrap
    // 4294967296 to 0 instead of ending at 30000.
    config.min_speech_duration_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(settings.get_u64("vad_min_speech_duration_ms", kDefaultMinSpeechMs), kMaxMinSpeechMs));
    config.padding_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(settings.get_u64("vad_padding_ms", kDefaultPaddingMs), kMaxPaddingMs));
    return config;
}

}  // namespace brimvale::engine::vad
