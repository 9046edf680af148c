#pragma once
// The process-wide values of a recording's data path: the mono sample buffer
// and its rate, the open stream, the consumer task, the stop signal, and the
// level figures that the meter adapts and the pipeline reads. Each has its
// own short lock (or is a single atomic); the only nesting is the rate read
// while the buffer is held.

#include "engine/audio/audio_channels.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/capture.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace brimvale::engine::audio {

// Level range used when nothing was seeded or a value reads as all-zero bits, dB.
inline constexpr float kDefaultNoiseFloorDb = -50.0f;
inline constexpr float kDefaultSpeechCeilingDb = -12.0f;
// Initial room of RECORDING_BUFFER: 60 s at 48000 Hz, in samples.
inline constexpr std::size_t kRecordingBufferReserve = 2'880'000;
// RECORDING_SAMPLE_RATE before a recording sets it, Hz.
inline constexpr std::uint32_t kInitialRecordingSampleRate = 16000;

// RECORDING_BUFFER: appends one mono sample per whole frame (the mean of its
// channels); fewer than two channels append unchanged; a trailing partial
// frame is dropped. One lock per call.
void append_to_recording_buffer(std::span<const float> interleaved, std::uint16_t channels);
std::size_t recording_buffer_len();
void clear_recording_buffer();
// Takes the whole buffer (leaving it empty) and reads the rate with it.
std::pair<std::vector<float>, std::uint32_t> take_recording_buffer();
// A copy of the buffer (the live preview's view).
std::vector<float> recording_buffer_snapshot();
// Runs `reader` on the buffer under its lock, without copying it; `reader`
// must only read (the live preview measures and copies its window).
void read_recording_buffer(const std::function<void(const std::vector<float>&)>& reader);

std::uint32_t recording_sample_rate();
void set_recording_sample_rate(std::uint32_t rate);

// ACTIVE_STREAM: replacing or clearing it stops the previous stream.
void set_active_stream(CaptureHandle stream);
void close_active_stream();
bool has_active_stream();

// The join handle of a running consumer loop (CONSUMER_TASK holds one).
class TaskHandle {
public:
    TaskHandle();
    // Called by the task when it has ended.
    void mark_done();
    bool done() const;
    // Waits at most `limit` on the audio clock; true when the task ended.
    bool wait_for(AudioClock::duration limit) const;

private:
    struct State {
        mutable std::mutex m;
        mutable std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};
void set_consumer_task(std::shared_ptr<TaskHandle> handle);
std::shared_ptr<TaskHandle> take_consumer_task();

// RECORDING_STOP_SIGNAL.
StopSignal& recording_stop_signal();

// NOISE_FLOOR_DB, SPEECH_CEILING_DB (all-zero bits read as the defaults) and
// CURRENT_AUDIO_LEVEL (0..1). Single 32-bit values, no lock.
float noise_floor_db();
float speech_ceiling_db();
// NOISE_FLOOR_DB exactly as stored (0.0 when never set), for readers that
// apply their own stand-in.
float stored_noise_floor_db();
void set_noise_floor_db(float db);
void set_speech_ceiling_db(float db);
float current_audio_level();
void set_current_audio_level(float level);

}  // namespace brimvale::engine::audio
