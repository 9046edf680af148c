#pragma once
// Simulated capture devices. Each device has a queue of sound (interleaved
// f32 at its native rate and channels) that its running streams receive; when
// the queue is empty they receive silence. Time runs either on a real-time
// thread (blocks of `block` length, started while a stream runs) or only when
// the test calls advance(). The queue moves only while at least one stream of
// the device runs, so sound fed before a recording starts is heard by it.
// Cues make a device fail to open or start, stall, go silent or break.

#include "platform/audio_devices.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::sim {

struct SimInputDeviceSpec {
    std::string id;           // empty: derived from the name
    std::string name;
    std::string description;  // empty: same as name
    StreamFormat native{48000, 1, SampleFormat::F32};
    std::vector<FormatRange> ranges;  // empty: exactly the native rate and channels, I16 and F32
};

// What sim_state shows of one device.
struct SimDeviceView {
    std::string id;
    std::string name;
    bool is_default = false;
    StreamFormat native;
    std::size_t queued_frames = 0;
    std::size_t running_streams = 0;
    bool stalled = false;
};

struct SimAudioOptions {
    bool realtime = true;
    std::chrono::microseconds block{10'000};  // 10 ms: a typical device period
};

class SimAudio : public AudioDevices {
public:
    explicit SimAudio(SimAudioOptions options = {});
    ~SimAudio() override;
    SimAudio(const SimAudio&) = delete;
    SimAudio& operator=(const SimAudio&) = delete;

    Result<std::vector<InputDevice>> input_devices() override;
    Result<std::optional<InputDevice>> default_input_device() override;
    Result<InputDevice> input_device(std::string_view id) override;
    Result<std::vector<FormatRange>> supported_input_formats(std::string_view id) override;
    Result<std::unique_ptr<CaptureStream>> open_capture(std::string_view id, const StreamFormat& format,
                                                       CaptureDataCallback on_data,
                                                       CaptureErrorCallback on_error) override;

    // Devices. add_device answers the id; with make_default it becomes the default.
    std::string add_device(SimInputDeviceSpec spec, bool make_default = false);
    // Unplugs a device: its running streams report "device disconnected".
    void remove_device(std::string_view id);
    void set_default(std::optional<std::string> id);

    // Cues. Each fails only for an unknown device.
    // Appends interleaved samples at the device's native rate and channels.
    Result<void> feed(std::string_view id, std::vector<float> interleaved);
    // Appends a sound file, converted to the device's native rate and channels.
    Result<void> play_file(std::string_view id, const std::filesystem::path& file);
    // Drops what is queued: silence from now on.
    Result<void> silence(std::string_view id);
    // A stalled device delivers nothing (and its queue does not move).
    Result<void> stall(std::string_view id, bool stalled);
    // Its running streams report `error` at their next block and deliver no more.
    Result<void> break_streams(std::string_view id, std::string error);
    // open_capture (build) or start() fails with `error` until cleared.
    Result<void> fail_open(std::string_view id, std::optional<std::string> error);
    Result<void> fail_start(std::string_view id, std::optional<std::string> error);
    // Listing devices fails with `error` until cleared.
    void fail_listing(std::optional<std::string> error);

    // Runs the device clock by `elapsed`, delivering to running streams on the
    // calling thread. Works in both modes.
    void advance(std::chrono::microseconds elapsed);

    std::vector<SimDeviceView> devices() const;

    struct Core;  // shared with the streams, which may outlive this object

private:
    std::shared_ptr<Core> core_;
};

}  // namespace brimvale::platform::sim
