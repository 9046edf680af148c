#pragma once
// Capture devices (microphones) and capture streams.

#include "platform/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

// Sample types a device or stream may carry. Streams open only as I16 or F32.
enum class SampleFormat { I16, I32, F32, U8, Other };

// Short name of a format as the device layer prints it: "i16", "i32", "f32", "u8", "other".
std::string_view sample_format_name(SampleFormat format);

struct StreamFormat {
    std::uint32_t sample_rate = 0;  // frames per second
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// A span of formats a device can deliver.
struct FormatRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

struct InputDevice {
    // Key for the calls below; the sound server's own name of the device.
    std::string id;
    // Display name, as the user sees it in the system's sound settings.
    std::string name;
    // A second name the device is known by (Linux: the server's device name);
    // may equal `name`.
    std::string description;
    bool is_default = false;
    StreamFormat default_format;  // the device's native format
};

// One delivery of a running capture stream: interleaved frames in the
// stream's format. Exactly one of the spans is filled, the one of the format
// the stream was opened with. The memory is valid only during the callback.
struct CaptureBlock {
    std::span<const float> f32;
    std::span<const std::int16_t> i16;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Called on the device layer's own thread for every block. It must not block,
// and must not call into AudioDevices or open or start streams (the sound
// server's thread would wait on itself); it may stop its own stream.
using CaptureDataCallback = std::function<void(const CaptureBlock&)>;
// Called on the same thread when the stream fails after it was opened (device
// unplugged, server gone). No data callback follows an error.
using CaptureErrorCallback = std::function<void(const std::string&)>;

class CaptureStream {
public:
    // Stops the stream, as stop() does.
    virtual ~CaptureStream() = default;
    // Starts delivery. Fails when the device refuses to start.
    virtual Result<void> start() = 0;
    // Stops delivery. After it returns no callback of this stream runs (unless
    // called from within a callback, where the current one finishes). Idempotent.
    virtual void stop() = 0;
};

class AudioDevices {
public:
    AudioDevices();
    AudioDevices(const AudioDevices&) = delete;
    AudioDevices& operator=(const AudioDevices&) = delete;
    virtual ~AudioDevices() = default;

    // A number given at construction that no other device layer of the
    // process has had or will have, unlike its address, which a layer built
    // after this one is destroyed may get: what whoever remembers a device
    // found on this layer tells layers apart by.
    std::uint64_t identity() const { return identity_; }

    // Active capture devices in the system's order; sound-server monitors of
    // outputs are not capture devices and are left out.
    virtual Result<std::vector<InputDevice>> input_devices() = 0;

    // The system's default capture device; nothing when there is none.
    virtual Result<std::optional<InputDevice>> default_input_device() = 0;

    // Fresh information on one device; fails when it is gone. Serves as the
    // validity check of a remembered device.
    virtual Result<InputDevice> input_device(std::string_view id) = 0;

    // Formats the device accepts for capture.
    virtual Result<std::vector<FormatRange>> supported_input_formats(std::string_view id) = 0;

    // Builds a capture stream on a device, stopped. `format.sample_format`
    // must be I16 or F32; rate and channels must lie in one of the device's
    // supported ranges. Fails with the device layer's text.
    virtual Result<std::unique_ptr<CaptureStream>> open_capture(std::string_view id,
                                                               const StreamFormat& format,
                                                               CaptureDataCallback on_data,
                                                               CaptureErrorCallback on_error) = 0;

private:
    std::uint64_t identity_;
};

}  // namespace brimvale::platform
