#pragma once
// Microphone checks before dictating: a one-shot level test, a streaming test
// that reports a live level per captured chunk, and its stop. They capture
// through the same device choice and stream as a dictation but never touch
// the recording state, buffer or calibration, and are refused while a
// dictation records or processes.
// Log target `brimvale_lib::engine::audio::mic_check`.

#include "errors/app_error.hpp"
#include "app/events.hpp"
#include "engine/audio/audio_channels.hpp"
#include "platform/audio_devices.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brimvale::engine::audio {

class Recorder;

using Json = nlohmann::json;

// The running state of the microphone checks: the stream of the test under
// way with the generation of the streaming test that holds it (0 for the
// one-shot test), the stop signal that wakes a streaming test's wait, the
// generation that moves on at every stop and every streaming start (a
// streaming test whose generation is no longer the current one was stopped
// or replaced), the lock that serialises streaming starts so that one
// start's stop, open and store never interleave with another's, and whether
// a test of all microphones (device_probe.hpp) runs. Each recorder holds one
// (Recorder::mic_check()); a streaming test's task uses the one of the
// recorder it was started on, which outlives it.
class MicCheck {
public:
    MicCheck() = default;
    MicCheck(const MicCheck&) = delete;
    MicCheck& operator=(const MicCheck&) = delete;

    // Storing a stream closes the held one; taking it leaves nothing behind.
    void store_stream(std::unique_ptr<platform::CaptureStream> stream, std::uint64_t generation = 0);
    std::unique_ptr<platform::CaptureStream> take_stream();
    // The stream of that streaming test, when it still holds the slot: a test
    // that ends by itself never takes the stream of the test that replaced it.
    std::unique_ptr<platform::CaptureStream> take_stream_of(std::uint64_t generation);

    // Moves the generation on and answers the new one.
    std::uint64_t next_generation() { return generation_.fetch_add(1) + 1; }
    bool superseded(std::uint64_t generation) const { return generation_.load() != generation; }
    StopSignal& stop_signal() { return stop_signal_; }
    std::mutex& start_lock() { return start_lock_; }

    // One test of all microphones at a time: true when none ran, and the
    // caller then runs until it calls end_probe().
    bool try_begin_probe() { return !probe_running_.exchange(true); }
    void end_probe() { probe_running_.store(false); }

private:
    std::mutex stream_lock_;
    std::unique_ptr<platform::CaptureStream> stream_;
    std::uint64_t stream_generation_ = 0;
    StopSignal stop_signal_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex start_lock_;
    std::atomic<bool> probe_running_{false};
};

// Listening time when the request names none (or an unusable one).
inline constexpr std::uint64_t kDefaultMicTestMs = 2000;
// The longest listening time taken: the one-shot test keeps every sample in
// memory (one minute of 48 kHz stereo is 23 MB), so a request for more is
// refused.
inline constexpr std::uint64_t kMaxMicTestMs = 60'000;
// The level scale: -60 dB and below is 0, -10 dB and above is 1.
inline constexpr float kMicTestFloorDb = -60.0f;
inline constexpr float kMicTestRangeDb = 50.0f;
// A chunk's live level mixes its peak and its RMS.
inline constexpr float kMicTestPeakWeight = 0.4f;
inline constexpr float kMicTestRmsWeight = 0.6f;

inline constexpr const char* kMicStreamClosedError =
    "Audio stream closed unexpectedly — check microphone connection";

// The listening time a request asks for: "duration_ms", a whole number from 1
// to kMaxMicTestMs, or kDefaultMicTestMs when not given; anything else is the
// invalid-argument error, so no request holds the device longer.
AppResult<std::uint64_t> mic_test_duration_ms(const Json& params);

// `mic_test_level`: a linear amplitude on the test level scale (0..1).
float mic_test_level(float amplitude);

// The engine commands. Each blocks its caller for the listening time (the
// one-shot test) or the device opening: run them on the blocking pool. Both
// refuse while `recorder` is not Idle, open the device of `devices` a
// dictation would take, looked up through the recorder's input device
// memory, and hold the stream in the recorder's MicCheck. The streaming test
// stores each chunk's level as the current audio level of `recorder`, which
// outlives the test.
AppResult<Json> test_microphone(Recorder& recorder, platform::AudioDevices& devices, const Json& params);
AppResult<Json> test_microphone_streaming(Recorder& recorder, platform::AudioDevices& devices, Events& events,
                                         const Json& params);
Json stop_mic_test_streaming(MicCheck& check);

// Ends whatever test of `check` runs: the streaming task is told to stop and
// the held stream is closed.
void stop_mic_test_capture(MicCheck& check);

}  // namespace brimvale::engine::audio
