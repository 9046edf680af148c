#pragma once
// Output devices and sound playback over PulseAudio: the server's sinks, and
// one playback stream per sound, tied to its sink (a sink that goes away
// fails the stream instead of moving it elsewhere). The server converts the
// sound's rate and channels to the sink's.

#include "platform/audio_output.hpp"
#include "platform/linux/pulse_client.hpp"

#include <memory>

namespace brimvale::platform::linux {

class PulseAudioOutput : public AudioOutput {
public:
    explicit PulseAudioOutput(std::shared_ptr<PulseClient> client) : client_(std::move(client)) {}

    Result<std::vector<OutputDevice>> output_devices() override;
    Result<std::optional<OutputDevice>> default_output_device() override;
    Result<std::unique_ptr<OutputStream>> open_output(std::string_view id) override;

private:
    std::shared_ptr<PulseClient> client_;
};

}  // namespace brimvale::platform::linux
