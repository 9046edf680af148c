#pragma once
// The start-up warm-up of the microphone: once per process the configured
// input device is opened for a moment and closed again, so that the sound
// server and the device driver are initialised before the first dictation.
// Log target `brimvale_lib::engine::audio`.

#include "engine/audio/audio_clock.hpp"
#include "engine/audio/input_device.hpp"
#include "platform/audio_devices.hpp"

#include <chrono>

namespace brimvale::engine::audio {

// How long the warm-up keeps the stream open.
inline constexpr std::chrono::milliseconds kDeviceWarmupHold{300};

// Blocking (start-up runs it on the blocking pool). Opens the `input_device`
// of `devices` (empty: the default device), looked up through `memory`, for
// kDeviceWarmupHold on `clock` and discards the audio. Never fails: every
// outcome is logged and start-up goes on.
void warmup_audio_device(InputDeviceMemory& memory, platform::AudioDevices& devices, AudioClock& clock);

}  // namespace brimvale::engine::audio
