#pragma once
// Model warm-up (one inference on one second of silence through the resident
// model of the active engine, in the slots of the backend given) and the reaction to a change of the display
// configuration: warm the loaded model again, conservatively (never loading
// one), and open the microphone once in the background.
// Log targets `brimvale_lib::engine::engine_common` (warm-up),
// `brimvale_lib::engine` (display change), `brimvale_lib::engine::dispatch`.

#include "errors/app_error.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/residency/model_loader.hpp"
#include "platform/audio_devices.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brimvale::engine::residency {

using Json = nlohmann::json;

// One second of silence at 16 kHz.
inline constexpr std::size_t kWarmupSamples = 16'000;
inline constexpr int kMicWarmupAttempts = 5;
// How long the warm-up keeps the microphone open.
inline constexpr std::chrono::milliseconds kMicWarmupHold{500};
inline constexpr std::uint64_t kDefaultMicWarmupMs = 7000;

// {status: "warmed_up"} or {status: "warmed_up_with_errors", warning}; the
// ModelLoad error "No {} model loaded for warmup" when the active engine has
// no model. Blocking. The body of `warmup_model`.
AppResult<Json> warmup_active_model(ModelBackend& backend);

// Whether the program is shutting down: runtime::shutting_down in the
// program, handed in by the wiring (the engine core does not reach into the
// start-up). Empty: never.
using ShutdownProbe = std::function<bool()>;

// {warmup_performed, mic_warmup_scheduled, skipped_*}; emits
// `bv:display_change_handled` {warmup_performed} when handled. Never fails.
// The body of `trigger_display_change_handler`; blocking. The microphone
// warm-up it schedules opens a capture device of `devices` (the wired
// platform's in the program), looked up through `device_memory`; both
// outlive it. Skipped when `shutting_down` says so; the microphone warm-up
// asks it again before each attempt.
Json handle_display_change(ModelBackend& backend, platform::AudioDevices& devices,
                           audio::InputDeviceMemory& device_memory, const ShutdownProbe& shutting_down);

// One microphone warm-up attempt's outcome.
struct MicAttempt {
    enum class Kind { Opened, DeviceError, CaptureError };
    Kind kind = Kind::Opened;
    std::string error;
};
// What the microphone warm-up does; the defaults open the capture device of
// the recording subsystem on `devices`, looked up through `device_memory`
// (held open kMicWarmupHold), sleep for real and ask `shutting_down`.
struct MicWarmupOps {
    std::function<MicAttempt()> open_once;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Asked before each attempt; empty: never shutting down.
    ShutdownProbe shutting_down;
};
MicWarmupOps default_mic_warmup_ops(platform::AudioDevices& devices, audio::InputDeviceMemory& device_memory,
                                    ShutdownProbe shutting_down);
// Up to five attempts `display_change_mic_warmup_ms` / 5 apart; runs on the
// calling thread (handle_display_change spawns it).
void display_change_mic_warmup(const MicWarmupOps& ops);

}  // namespace brimvale::engine::residency
