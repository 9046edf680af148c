#pragma once
// Which microphone a capture opens and in which format. InputDeviceMemory::find
// turns a requested name (the setting `input_device`, or nothing for the
// system default) into a device, its stream configuration and its native
// sample format, remembering the last answer so that asking again for the
// same name costs one validity query instead of a scan.
// Log target `brimvale_lib::engine::audio::capture`.

#include "platform/audio_devices.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::audio {

struct InputStreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;  // Hz
    // Always the device's own; no buffer size is ever requested.
    std::optional<std::uint32_t> buffer_size;
};

struct FoundInputDevice {
    platform::InputDevice device;
    InputStreamConfig config;
    platform::SampleFormat format = platform::SampleFormat::F32;
};

// Fragments of the names of virtual capture devices (phone cameras, audio
// routers, loopback mixers), lower-case, tested in this order.
inline constexpr std::array<std::string_view, 10> VIRTUAL_INPUT_MARKERS = {
    "droidcam", "cable output", "cable input", "vb-audio", "voicemeeter",
    "virtual", "stereo mix", "стерео микшер", "iriun", "epoccam"};

// The highest rate the setting `sample_rate` may ask for, Hz.
inline constexpr std::uint64_t kMaxRequestedSampleRate = 384000;

// The device's display name; "failed to retrieve device name" when it has none.
tl::expected<std::string, std::string> device_display_name(const platform::InputDevice& device);
// True when `name` equals (bytes, case-sensitive) the display name or the
// description name (the description, else the display name).
bool device_matches_name(const platform::InputDevice& device, std::string_view name);
// Lower-cases `name` (all letters, not only ASCII) and looks for a marker.
bool is_virtual_input_name(std::string_view name);
// Of `devices`: the system default, or, when its name looks virtual, the
// first capture device whose readable name does not; the default when there
// is none.
std::optional<platform::InputDevice> pick_default_input_device(platform::AudioDevices& devices);
// The display name of pick_default_input_device(devices), or nothing.
std::optional<std::string> default_input_device_name(platform::AudioDevices& devices);

// The input device found last, so that a new capture from the same
// microphone skips the device walk. The recording start, the stream reopen,
// keep-warm, the microphone checks and the warm-ups ask one on different
// threads, hence its lock. The program's is its recorder's
// (Recorder::input_device_memory); two memories never share what they found.
class InputDeviceMemory {
public:
    InputDeviceMemory() = default;
    InputDeviceMemory(const InputDeviceMemory&) = delete;
    InputDeviceMemory& operator=(const InputDeviceMemory&) = delete;

    // Errors: "Failed to enumerate input devices: {}", "No default input
    // device available", "Failed to get default input config: {}", "Failed
    // to query supported configs: {}". A requested name that is not found
    // falls back to the default device with a warning. The devices are those
    // of `devices` (a dictation's: its services' platform); the remembered
    // answer serves only a request on the same devices, and is checked
    // against them first. Device layers are told apart by their identity,
    // never their address: a layer built where a destroyed one lived is
    // another layer, and scans again.
    tl::expected<FoundInputDevice, std::string> find(platform::AudioDevices& devices,
                                                     const std::optional<std::string>& requested);
    // Drops the remembered device: the next find scans again.
    void forget();

private:
    struct Remembered {
        // The identity of the device layer it was found on: another layer's
        // ids mean other devices.
        std::uint64_t source = 0;
        std::string requested;
        FoundInputDevice found;
    };

    std::mutex lock_;
    std::optional<Remembered> remembered_;
};

}  // namespace brimvale::engine::audio
