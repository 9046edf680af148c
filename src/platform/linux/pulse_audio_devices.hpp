#pragma once
// Capture devices and streams over PulseAudio: the server's sources (output
// monitors left out) and record streams. The server converts any format, so
// every source accepts I16 and F32 at any rate; its native format is reported
// as I16 for 16-bit sources and F32 for all others.

#include "platform/audio_devices.hpp"
#include "platform/linux/pulse_client.hpp"

#include <memory>

namespace brimvale::platform::linux {

class PulseAudioDevices : public AudioDevices {
public:
    explicit PulseAudioDevices(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}

    Result<std::vector<InputDevice>> input_devices() override;
    Result<std::optional<InputDevice>> default_input_device() override;
    Result<InputDevice> input_device(std::string_view id) override;
    Result<std::vector<FormatRange>> supported_input_formats(std::string_view id) override;
    // A record stream tied to the device (it is not moved elsewhere when the
    // device goes away; it fails instead), delivering 10 ms blocks.
    Result<std::unique_ptr<CaptureStream>> open_capture(std::string_view id, const StreamFormat& format,
                                                       CaptureDataCallback on_data,
                                                       CaptureErrorCallback on_error) override;

private:
    std::shared_ptr<PulseClient> client_;
};

}  // namespace brimvale::platform::linux
