#pragma once
// Simulated output devices. A sound started on one is recorded (device,
// format, gain, loudest sample) and counts as played at once, unless the test
// holds playback: then every started sound waits until it is released or its
// device is unplugged. Cues make listing or opening fail.

#include "platform/audio_output.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::sim {

// One sound started on a simulated device.
struct SimPlayedSound {
    std::string device_id;
    std::size_t frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    float gain = 0.0f;
    float peak = 0.0f;  // the loudest sample as heard: |sample| x gain
};

class SimAudioOutput : public AudioOutput {
public:
    SimAudioOutput();

    Result<std::vector<OutputDevice>> output_devices() override;
    Result<std::optional<OutputDevice>> default_output_device() override;
    Result<std::unique_ptr<OutputStream>> open_output(std::string_view id) override;

    // Devices. add_device answers the id (derived from the name when empty);
    // with make_default it becomes the default.
    std::string add_device(std::string name, bool make_default = false, std::string id = {});
    // Unplugs a device: its opened streams fail to start sounds, and its
    // held sounds end with an error.
    void remove_device(std::string_view id);
    void set_default(std::optional<std::string> id);

    // Listing devices fails with `error` until cleared.
    void fail_listing(std::optional<std::string> error);
    // Opening the device fails with `error` until cleared.
    void fail_open(std::string_view id, std::optional<std::string> error);
    // While held, started sounds do not end (see above).
    void hold_playback(bool held);

    // Every sound started, in order.
    std::vector<SimPlayedSound> played() const;
    // Waits until at least `count` sounds were started; answers whether they were.
    bool wait_for_played(std::size_t count, std::chrono::milliseconds limit) const;
    // Sounds started and not yet ended.
    std::size_t playing() const;
    // Successful open_output calls.
    std::size_t opens() const;

    struct Core;  // shared with the streams and sounds, which may outlive this object

private:
    std::shared_ptr<Core> core_;
};

}  // namespace brimvale::platform::sim
