#pragma once
// Output devices (speakers, headphones) and the playback of short sounds on
// them: the feedback cues of a dictation.

#include "platform/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

struct OutputDevice {
    // Key for open_output(); the sound server's own name of the device.
    std::string id;
    // Display name, as the user sees it in the system's sound settings and
    // chooses it in ours.
    std::string name;
    bool is_default = false;
};

// A decoded sound: interleaved frames of 32-bit floats in [-1, 1].
struct PcmSound {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// One sound started on an output. Destroying it stops the sound if it still
// plays.
class Playback {
public:
    virtual ~Playback() = default;
    // Blocks until the sound has been played to the end. Fails when the
    // device went away meanwhile, or when the device stopped taking sound for
    // longer than the sound lasts.
    virtual Result<void> wait_until_played() = 0;
};

// An opened output device, kept between sounds so that a sound does not pay
// for opening the device.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Starts `sound` at `gain` (1.0: the sound's own level) on a playback of
    // its own, converted to the device's format by the device layer. Answers
    // once the sound plays. Fails when the device is gone (the stream is of
    // no further use then) or the sound has no frames or no valid format.
    virtual Result<std::unique_ptr<Playback>> start(const PcmSound& sound, float gain) = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Output devices in the system's order.
    virtual Result<std::vector<OutputDevice>> output_devices() = 0;

    // The system's default output device; nothing when there is none.
    virtual Result<std::optional<OutputDevice>> default_output_device() = 0;

    // Opens a device by id. Fails with the device layer's text when the
    // device is gone or refuses.
    virtual Result<std::unique_ptr<OutputStream>> open_output(std::string_view id) = 0;
};

}  // namespace brimvale::platform
