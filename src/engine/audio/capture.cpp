#include "engine/audio/capture.hpp"

#include "log/log.hpp"

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::capture";

// The 16-bit scale: 32767, not 32768, so -32768 maps just below -1.
constexpr float kI16Scale = 32767.0f;

// Real-time promotion of the capture thread has no counterpart here (there is
// no scheduler service to register with); the attempt is still made once per
// thread so the log shows what happened.
thread_local bool t_promotion_tried = false;

void promote_capture_thread_once(std::uint32_t rate) {
    if (t_promotion_tried) return;
    t_promotion_tried = true;
    if (rate == 0) {
        log::warn(kLog, "Failed to promote audio thread to real-time (non-fatal, falling back to default priority): "
                        "sample rate is 0");
        return;
    }
    // Linux has no such promotion here: the capture runs at the default
    // priority, as it always does on this system.
    log::info(kLog, "Audio thread runs at the default priority (no real-time promotion on this system)");
}

}  // namespace

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
    return make_channel<AudioChunk>(kAudioChunkChannelCapacity);
}

tl::expected<StartedCapture, std::string> start_capture(platform::AudioDevices& devices,
                                                        const platform::InputDevice& device,
                                                        const InputStreamConfig& config,
                                                        platform::SampleFormat format, ChunkSender sender,
                                                        DroppedCount dropped) {
    auto [error_tx, error_rx] = make_channel<std::string>(0);
    if (format != platform::SampleFormat::I16 && format != platform::SampleFormat::F32) {
        return tl::unexpected("Unsupported sample format: " + std::string(platform::sample_format_name(format)));
    }
    const std::uint32_t rate = config.sample_rate;
    auto on_data = [sender = std::move(sender), rate,
                    dropped = std::move(dropped)](const platform::CaptureBlock& block) mutable {
        promote_capture_thread_once(rate);
        AudioChunk chunk;
        if (!block.i16.empty()) {
            chunk.reserve(block.i16.size());
            for (std::int16_t s : block.i16) chunk.push_back(static_cast<float>(s) / kI16Scale);
        } else {
            chunk.assign(block.f32.begin(), block.f32.end());
        }
        if (!sender.try_send(std::move(chunk)) && dropped) dropped->fetch_add(1);
    };
    auto on_error = [error_tx = std::move(error_tx)](const std::string& error) mutable {
        log::error(kLog, "Audio stream error: {}", error);
        error_tx.try_send(error);
    };
    const platform::StreamFormat wanted{config.sample_rate, config.channels, format};
    auto stream = devices.open_capture(device.id, wanted, std::move(on_data), std::move(on_error));
    if (!stream) return tl::unexpected("Failed to build input stream: " + stream.error());
    if (auto started = (*stream)->start(); !started) {
        return tl::unexpected("Failed to start audio stream: " + started.error());
    }
    log::debug(kLog, "Audio capture started: {}Hz, {} ch", config.sample_rate, config.channels);
    return StartedCapture{std::move(*stream), std::move(error_rx)};
}

}  // namespace brimvale::engine::audio
