#pragma once
// The task that owns a running recording's data path: it receives the
// capture chunks, meters them, downmixes them into the recording's buffer, reopens
// a stream that never delivers (once, after 2 s), ends a stream that falls
// silent for 10 s or fails, stops by itself at the length limits, and at its
// end merges the measurements into the device calibration and settles the
// recording (nothing after a normal stop; Processing after an automatic stop
// or a device failure with enough audio, whose audio it answers for the
// pipeline; Idle otherwise).
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "engine/audio/audio_channels.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/audio/recording_transitions.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/media_control.hpp"
#include "platform/platform.hpp"
#include "dictation_value/dictation.hpp"
#include "app/events.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brimvale::engine::audio {

class CalibrationCache;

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

// The buffered audio of an automatic stop or a salvage, which the loop
// answers for the pipeline: the label of its log line, the
// `bv:recording_stopped` payload, the dictation the recorder moved on to
// Processing (with its target window) and the loop's claim on that move,
// whose lifecycle hold the hand-over keeps until the recording is handed on,
// as a user's stop does.
struct AutoStop {
    std::string label;
    nlohmann::json payload;
    dictation_value::DictationPtr dictation;
    std::optional<AutoStopClaim> claim;
};

// What the loop works with, each member outliving it: the recorder whose
// state it moves on, the capture devices a stalled stream is reopened on,
// the clock of its time-outs, the calibration merged at the end, the mute and
// media pause undone at the end (on `platform`) and where its events go.
struct ConsumerContext {
    Recorder& recorder;
    platform::AudioDevices& devices;
    RequiredShared<AudioClock> clock;
    RequiredShared<CalibrationCache> calibration;
    SystemMute& mute;
    MediaPause& media;
    platform::Platform& platform;
    Events& events;
};

// Runs the loop on the calling thread until it ends. An automatic stop or a
// salvage answers the buffered recording, its dictation already moved on to
// Processing, for the caller to hand to the pipeline; anything else answers
// nothing. The recording's stream is still open then: the hand-over closes it.
std::optional<AutoStop> recording_consumer_loop(const ConsumerContext& context, ConsumerInputs inputs);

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


}  // namespace brimvale::engine::audio
