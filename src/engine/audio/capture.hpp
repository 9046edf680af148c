#pragma once
// Capture streams: start_capture opens a stream on the device layer it is
// handed, on a device found there by InputDeviceMemory::find, and turns every
// block the device delivers into an AudioChunk on the caller's chunk channel,
// never waiting on the device's thread: a chunk that does not fit is dropped and counted in the caller's
// counter (a recording's dropped-chunk count).
// Stream errors go to a separate channel so the consumer can react.
// Log target `brimvale_lib::engine::audio::capture`.

#include "engine/audio/audio_channels.hpp"
#include "engine/audio/input_device.hpp"
#include "platform/audio_devices.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::engine::audio {

// One device callback's samples as f32, interleaved at the stream's channel
// count. A 16-bit sample s becomes s / 32767.
using AudioChunk = std::vector<float>;

// Room of every audio chunk channel: enough for two seconds of 10 ms blocks,
// so a consumer held up by a model load loses nothing.
inline constexpr std::size_t kAudioChunkChannelCapacity = 200;

using ChunkSender = Sender<AudioChunk>;
using ChunkReceiver = Receiver<AudioChunk>;
using StreamErrorReceiver = Receiver<std::string>;

// A chunk channel of kAudioChunkChannelCapacity.
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

// Where a stream counts the chunks it could not queue; none: not counted.
using DroppedCount = std::shared_ptr<std::atomic<std::uint32_t>>;

// A running capture; dropping it stops the device and closes its channels.
using CaptureHandle = std::unique_ptr<platform::CaptureStream>;

struct StartedCapture {
    CaptureHandle stream;
    StreamErrorReceiver errors;
};

// Errors: "Unsupported sample format: {}", "Failed to build input stream: {}",
// "Failed to start audio stream: {}".
tl::expected<StartedCapture, std::string> start_capture(platform::AudioDevices& devices,
                                                        const platform::InputDevice& device,
                                                        const InputStreamConfig& config,
                                                        platform::SampleFormat format, ChunkSender sender,
                                                        DroppedCount dropped = nullptr);

}  // namespace brimvale::engine::audio
