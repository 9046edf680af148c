/*
 * Connects the audio code to its callers: one function registers a command handler that lists the
 * output devices, the other loads an error sound and queues it for playing.
 */
#include "startup/sound_and_media_wiring.hpp"

#include "engine/audio/feedback_sounds.hpp"
#include "engine/history_save/recording_io.hpp"
#include "engine/router/router.hpp"

#include <algorithm>

namespace brimvale::startup {

void register_audio_output_commands(engine::router::EngineHandlers& handlers, platform::Platform& platform) {
    using namespace engine::audio;

    // The handler keeps a reference to the platform and asks for the devices anew each time the
    // command runs.
    handlers.add(
        engine::router::EngineCommand::ListAudioOutputDevices,
        engine::router::DirectHandler([&platform](const nlohmann::json&) -> engine::router::EngineResult {
            return list_audio_output_devices(*platform.audio_output);
        }));
}

// The cap is applied in 64 bits, before the narrowing to 32: a volume of 4294967297 becomes the
// maximum, where narrowing first would turn it into 1.
void play_insertion_error_cue(engine::audio::FeedbackPlayer& cues, const std::string& sound, std::uint64_t volume,
                              const std::string& output_device) {
    using namespace engine::audio;
    // The insertion task has read the sound, the volume (at most 100) and
    // the output device from its dictation's settings.
    (void)queue_feedback_sound(cues, load_feedback_sound(sound, builtin_error_sound()),
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(volume, kMaxFeedbackVolume)),
                               output_device);
}

}  // namespace brimvale::startup
