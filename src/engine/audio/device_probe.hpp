#pragma once
// Looking at every capture device at once, for the interface's microphone
// pages: the extended device list (with an optional open test), the test of
// all microphones, and the diagnosis of an audio error text. Each device is
// looked up on a probe thread of its own under one shared deadline, so a
// driver that hangs fails only its own entry.
// Log targets `brimvale_lib::engine::audio::device_info` (the list) and
// `brimvale_lib::engine::audio::mic_check` (the test of all microphones).

#include "errors/app_error.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/mic_check.hpp"
#include "platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::audio {

using Json = nlohmann::json;

// Shared deadline of the probe threads' answers.
inline constexpr std::chrono::seconds kDeviceProbeDeadline{3};
// How long one device may take to open its stream in the test of all.
inline constexpr std::chrono::seconds kTestAllOpenLimit{5};
// How long the test of all listens to each working device.
inline constexpr std::chrono::milliseconds kTestAllListenWindow{200};
// A peak above this counts as a signal.
inline constexpr float kTestAllSignalPeak = 0.001f;
// The rate the recognisers take; other rates are resampled.
inline constexpr std::uint32_t kRecogniserRate = 16000;

// `find_device_by_name_and_index`: the capture device of `devices` at
// `position` when its name matches, else the first device of that name, else
// nothing.
std::optional<platform::InputDevice> find_device_by_name_and_index(platform::AudioDevices& devices,
                                                                   std::size_t position, std::string_view name);

// The engine commands, on the capture devices of `platform`.
// `get_devices_extended` and `test_all_microphones` block for up to the
// probe deadline (and the opens): run them on the blocking pool. Their probe
// threads keep `platform.audio` alive, since one that hangs outlives the call.
// `test_all_microphones` refuses while another run on `check` (the
// recorder's microphone check) is under way.
AppResult<Json> get_devices_extended(platform::Platform& platform, const Json& params);
AppResult<Json> test_all_microphones(MicCheck& check, platform::Platform& platform, const Json& params);
AppResult<Json> diagnose_error(const Json& params);
// Whether the sound server grants a capture stream on the default device of
// `devices`, looked up through `memory`.
Json check_microphone_permission(InputDeviceMemory& memory, platform::AudioDevices& devices);

}  // namespace brimvale::engine::audio
