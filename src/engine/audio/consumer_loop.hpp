#pragma once
// The task that owns a running recording's data path: it receives the
// capture chunks, meters them, downmixes them into the recording's buffer, reopens
// a stream that never delivers (once, after 2 s), ends a stream that falls
// silent for 10 s or fails, stops by itself at the length limits, and at its
// end merges the measurements into the device calibration and settles the
// recording (nothing after a normal stop; the pipeline after an automatic
// stop or a device failure with enough audio; Idle otherwise).
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "engine/audio/audio_channels.hpp"
#include "engine/audio/capture.hpp"
#include "engine/dictation/dictation.hpp"
#include "engine/audio/recording_data.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation

namespace brimvale::engine::audio {

// A stream that has delivered nothing this long after the start is reopened once.
inline constexpr auto kStreamStallTimeout = std::chrono::seconds(2);
// After data (or the reopen), this long without a chunk ends the recording.
inline constexpr auto kSilentStreamTimeout = std::chrono::seconds(10);
// Length limits, checked every kLimitCheckEvery chunks.
inline constexpr std::uint64_t kMaxRecordingSecs = 1800;
inline constexpr std::size_t kMaxRecordingSamples = 75'000'000;
inline constexpr std::uint32_t kLimitCheckEvery = 300;
// A failed device's audio is handed on when at least this long, seconds.
inline constexpr double kMinSalvageSecs = 0.3;


struct ConsumerInputs {
    // The recording the chunks belong to: its buffer, stream and stop signal.
    // Declared first, so that `stop` (its subscription) ends before it.
    std::shared_ptr<Recording> recording;
    std::string device_key;                  // calibration key
    std::optional<std::string> reopen_name;  // nothing: the default device
    ChunkReceiver chunks;
    StreamErrorReceiver errors;
    std::unique_ptr<StopSignal::Subscription> stop;  // of recording->stop_signal()
    std::uint16_t channels = 1;
    bool calibrated = false;
};

// Runs the loop on the calling thread until it ends. `services` (which
// outlives the loop) gives the capture devices a stalled stream is reopened
// on, the mute and media undone at the end, the pipeline of an automatic
// stop, and the recorder whose state the loop moves on.
void recording_consumer_loop(dictation::Services& services, ConsumerInputs inputs);
// Runs the loop on a thread of its own; the handle tells when it ended.
std::shared_ptr<TaskHandle> spawn_recording_consumer_loop(dictation::Services& services, ConsumerInputs inputs);

struct ReopenedStream {
    CaptureHandle stream;
    ChunkReceiver chunks;
    StreamErrorReceiver errors;
};
// Blocking: the device looked up through `memory`, a new chunk channel and
// start_capture, on `devices`; the error text of either call unchanged.
tl::expected<ReopenedStream, std::string> reopen_capture_stream(InputDeviceMemory& memory,
                                                                platform::AudioDevices& devices,
                                                                const std::optional<std::string>& device_name,
                                                                DroppedCount dropped = nullptr);

// Hands the buffered audio of an automatic stop or a salvage to the pipeline:
// watchdog, stream closed, `bv:recording_stopped` with `payload`, buffer
// taken. `dictation` is the one the recorder moved on to Processing.
void auto_stop_recording(dictation::Services& services, const std::string& label, const nlohmann::json& payload,
                         std::optional<std::int64_t> target_hwnd, dictation::DictationPtr dictation);

}  // namespace brimvale::engine::audio
