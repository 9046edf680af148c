#include "engine/audio/device_warmup.hpp"

#include "engine/audio/audio_clock.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/input_device.hpp"
#include "log.hpp"
#include "settings_cache.hpp"

#include <exception>
#include <optional>
#include <string>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio";

// Opens the device, holds the stream for kDeviceWarmupHold and closes it.
tl::expected<void, std::string> open_and_close(const std::optional<std::string>& name) {
    auto found = find_input_device(name);
    if (!found) return tl::unexpected(found.error());
    auto [tx, rx] = make_chunk_channel();
    auto started = start_capture(found->device, found->config, found->format, std::move(tx));
    if (!started) return tl::unexpected(started.error());
    audio_clock()->sleep_for(kDeviceWarmupHold);
    started->stream.reset();
    return {};
}

}  // namespace

void warmup_audio_device() {
    const std::string name = settings_cache::get_str("input_device", "");
    const std::string label = name.empty() ? "default" : name;
    try {
        auto done = open_and_close(name.empty() ? std::nullopt : std::optional<std::string>(name));
        if (done) {
            log::info(kLog, "Audio device warmup: '{}' ready", label);
        } else {
            log::warn(kLog, "Audio device warmup failed (non-fatal): {}", done.error());
        }
    } catch (const std::exception& e) {
        log::warn(kLog, "Audio device warmup task panicked: {}", e.what());
    } catch (...) {
        log::warn(kLog, "Audio device warmup task panicked: {}", "unknown panic");
    }
}

}  // namespace brimvale::engine::audio
