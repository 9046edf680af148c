/*
 * Opens the configured capture device, holds its stream for kDeviceWarmupHold and lets it go,
 * blocking the caller throughout. The device name comes from the settings cache. A returned error
 * and a thrown exception both end as a logged warning, so neither reaches the caller.
 */
#include "engine/audio/device_warmup.hpp"

#include "engine/audio/audio_clock.hpp"
#include "engine/audio/consumer_loop.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <exception>
#include <optional>
#include <string>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio";

// Opens the device, holds the stream for kDeviceWarmupHold and closes it.
tl::expected<void, std::string> open_and_close(InputDeviceMemory& memory, platform::AudioDevices& devices,
                                               AudioClock& clock, const std::optional<std::string>& name) {
    auto opened = reopen_capture_stream(memory, devices, name);
    // A failed open leaves before the sleep, so it does not cost the hold time.
    if (!opened) return tl::unexpected(opened.error());
    clock.sleep_for(kDeviceWarmupHold);
    opened->stream.reset();  // the audio goes with the channel
    return {};
}

}  // namespace

void warmup_audio_device(InputDeviceMemory& memory, platform::AudioDevices& devices, AudioClock& clock) {
    const std::string name = settings_cache::get_str("input_device", "");
    const std::string label = name.empty() ? "default" : name;
    try {
        // An empty setting goes to the lookup as nullopt, not as a device named "".
        auto done =
            open_and_close(memory, devices, clock, name.empty() ? std::nullopt : std::optional<std::string>(name));
        if (done) {
            log::info(kLog, "Audio device warmup: '{}' ready", label);
        } else {
            log::warn(kLog, "Audio device warmup failed (non-fatal): {}", done.error());
        }
    } catch (const std::exception& e) {
        log::warn(kLog, "Audio device warmup task panicked: {}", e.what());
    } catch (...) {
        // Whatever lands here has no what() to log, hence the fixed text.
        log::warn(kLog, "Audio device warmup task panicked: {}", "unknown panic");
    }
}

}  // namespace brimvale::engine::audio
