/*
 * Connects the audio side's voice-activity interface to the detection functions, which run on the
 * one session this module owns. Settings go out as an audio config, and apply_vad turns that back
 * into a VadConfig, so the two converters must undo each other. The session is passed on to the
 * detections without a check here that load_model has filled it.
 */
#include "engine/vad/voice_activity_module.hpp"

#include "engine/vad/silence_removal.hpp"
#include "engine/vad/vad_model.hpp"

namespace brimvale::engine::vad {

audio::VoiceActivityConfig to_audio_config(const VadConfig& config) {
    audio::VoiceActivityConfig out;
    out.enabled = config.enabled;
    // The mode becomes two flags: Continuous sets only the first, Pad only the second, and Trim
    // neither. A further mode would need its own flag, or it would come back as Trim.
    out.continuous = config.mode == VadMode::Continuous;
    out.pad = config.mode == VadMode::Pad;
    out.padding_ms = config.padding_ms;
    out.threshold = config.threshold;
    out.min_speech_duration_ms = config.min_speech_duration_ms;
    return out;
}

VadConfig from_audio_config(const audio::VoiceActivityConfig& config) {
    VadConfig out;
    out.enabled = config.enabled;
    // Continuous wins when both flags are set, a pair to_audio_config never produces.
    out.mode = config.continuous ? VadMode::Continuous : config.pad ? VadMode::Pad : VadMode::Trim;
    out.padding_ms = config.padding_ms;
    out.threshold = config.threshold;
    out.min_speech_duration_ms = config.min_speech_duration_ms;
    return out;
}

audio::VoiceActivityConfig VoiceActivityModule::read_config(const SettingsSnapshot& settings) {
    return to_audio_config(read_vad_config(settings));
}

bool VoiceActivityModule::model_loaded() { return session_.loaded(); }

AppResult<void> VoiceActivityModule::load_model() { return session_.load(); }

AppResult<std::optional<std::vector<float>>> VoiceActivityModule::apply_vad(const std::vector<float>& samples,
                                                                            const audio::VoiceActivityConfig& config) {
    // The vad:: qualifier is needed, since the plain name would find this member function and not
    // the free one.
    return vad::apply_vad(session_, samples, from_audio_config(config));
}

std::optional<std::vector<float>> VoiceActivityModule::remove_internal_silence(const std::vector<float>& samples,
                                                                               float threshold,
                                                                               std::uint32_t min_speech_duration_ms) {
    return vad::remove_internal_silence(session_, samples, threshold, min_speech_duration_ms);
}

}  // namespace brimvale::engine::vad
