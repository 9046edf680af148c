#pragma once
// Microphone checks before dictating: a one-shot level test, a streaming test
// that reports a live level per captured chunk, and its stop. They capture
// through the same device choice and stream as a dictation but never touch
// the recording state, buffer or calibration, and are refused while a
// dictation records or processes.
// Log target `brimvale_lib::engine::audio::mic_check`.

#include "app_error.hpp"
#include "engine/audio/audio_channels.hpp"
#include "platform/audio_devices.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brimvale::engine::audio {

class Recorder;

using Json = nlohmann::json;

// Listening time when the request names none (or an unusable one).
inline constexpr std::uint64_t kDefaultMicTestMs = 2000;
// The longest listening time taken: the one-shot test keeps every sample in
// memory (one minute of 48 kHz stereo is 23 MB), so a request for more is
// cut to this.
inline constexpr std::uint64_t kMaxMicTestMs = 60'000;
// The level scale: -60 dB and below is 0, -10 dB and above is 1.
inline constexpr float kMicTestFloorDb = -60.0f;
inline constexpr float kMicTestRangeDb = 50.0f;
// A chunk's live level mixes its peak and its RMS.
inline constexpr float kMicTestPeakWeight = 0.4f;
inline constexpr float kMicTestRmsWeight = 0.6f;

inline constexpr const char* kMicStreamClosedError =
    "Audio stream closed unexpectedly — check microphone connection";

// The listening time a request asks for: a non-negative integer
// "duration_ms", at most kMaxMicTestMs; kDefaultMicTestMs otherwise; a
// "duration_ms" that is not a number is the invalid-argument error.
AppResult<std::uint64_t> mic_test_duration_ms(const Json& params);

// `mic_test_level`: a linear amplitude on the test level scale (0..1).
float mic_test_level(float amplitude);

// The engine commands. Each blocks its caller for the listening time (the
// one-shot test) or the device opening: run them on the blocking pool. Both
// refuse while `recorder` is not Idle, and open the device of `devices` a
// dictation would take, looked up through the recorder's input device
// memory. The streaming test stores each chunk's level as the current audio
// level of `recorder`, which outlives the test.
AppResult<Json> test_microphone(Recorder& recorder, platform::AudioDevices& devices, const Json& params);
AppResult<Json> test_microphone_streaming(Recorder& recorder, platform::AudioDevices& devices, const Json& params);
Json stop_mic_test_streaming();

// Ends whatever test runs: the streaming task is told to stop and the held
// stream is closed.
void stop_mic_test_capture();

}  // namespace brimvale::engine::audio
