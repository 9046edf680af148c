#pragma once
// The data path of one recording, owned by its dictation (Recording): the
// mono sample buffer and its rate, the open capture stream, the consumer
// task, the stop signal and the count of chunks the capture could not queue.
// Each part has its own short lock (or is a single atomic).
//
// Also the level figures that the meter adapts and the pipeline reads, which
// belong to the microphone rather than to one recording (LevelMeterState,
// which the recorder holds).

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
// Initial room of a recording's buffer: 60 s at 48000 Hz, in samples.
inline constexpr std::size_t kRecordingBufferReserve = 2'880'000;

// Appends one mono sample per whole frame of `interleaved` to `out` (the mean
// of its channels); fewer than two channels append unchanged; a trailing
// partial frame is dropped.
void append_downmixed(std::vector<float>& out, std::span<const float> interleaved, std::uint16_t channels);

// Audio heard before a recording started (the keep-warm pre-roll), mono.
struct PreRoll {
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;
};

// The join handle of a running consumer loop.
class TaskHandle {
public:
    TaskHandle();
    // Called by the task when it has ended.
    void mark_done();
    bool done() const;
    // Waits at most `limit` on `clock`; true when the task ended.
    bool wait_for(AudioClock& clock, AudioClock::duration limit) const;

private:
    struct State {
        mutable std::mutex m;
        mutable std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

// One recording's audio and the things that produce it. Shared by the
// dictation, its consumer loop and the live preview; every member is safe to
// use from any of their threads. A stop-signal subscription must not outlive
// the Recording it came from.
class Recording {
public:
    // `sample_rate`: the capture rate of every sample the buffer will hold, Hz.
    explicit Recording(std::uint32_t sample_rate, std::vector<float> preroll = {});
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

    std::uint32_t sample_rate() const { return sample_rate_; }

    // The buffer (see append_downmixed). One lock per call.
    void append(std::span<const float> interleaved, std::uint16_t channels);
    std::size_t len() const;
    // Empties the buffer.
    void clear();
    // Takes the whole buffer, leaving it empty.
    std::vector<float> take();
    // Runs `reader` on the buffer under its lock, without copying it;
    // `reader` must only read (the live preview measures and copies its window).
    void read(const std::function<void(const std::vector<float>&)>& reader) const;

    // The open capture stream: replacing or closing it stops the previous one
    // (outside the lock).
    void set_stream(CaptureHandle stream);
    void close_stream();
    bool has_stream() const;

    // The consumer loop's handle, taken once by whoever joins it.
    void set_consumer(std::shared_ptr<TaskHandle> handle);
    std::shared_ptr<TaskHandle> take_consumer();

    // Set once the recording is to end (stop, cancel); the consumer loop and
    // the live preview subscribe to it.
    StopSignal& stop_signal() { return stop_; }

    // Chunks the capture callbacks could not queue; shared with the stream.
    const std::shared_ptr<std::atomic<std::uint32_t>>& dropped_chunks() const { return dropped_; }

private:
    const std::uint32_t sample_rate_;
    mutable std::mutex buffer_lock_;
    std::vector<float> samples_;
    StopSignal stop_;
    std::shared_ptr<std::atomic<std::uint32_t>> dropped_;
    mutable std::mutex task_lock_;
    std::shared_ptr<TaskHandle> consumer_;
    // Last: the stream stops (and its callbacks end) before the rest goes.
    mutable std::mutex stream_lock_;
    CaptureHandle stream_;
};

// The level meter's noise floor and speech ceiling (all-zero bits read as the
// defaults), which a recording's start seeds from the microphone's
// calibration and its meter adapts, and the current audio level (0..1) that
// the meter and the microphone check store for the level query. Read by the
// processing's energy gate and the live preview's quiet test. Single 32-bit
// atomics, no lock: safe to use from any thread.
class LevelMeterState {
public:
    float noise_floor_db() const;
    float speech_ceiling_db() const;
    // The noise floor exactly as stored (0.0 when never set), for readers that
    // apply their own stand-in.
    float stored_noise_floor_db() const { return floor_.load(); }
    void set_noise_floor_db(float db) { floor_.store(db); }
    void set_speech_ceiling_db(float db) { ceiling_.store(db); }
    float current_audio_level() const { return level_.load(); }
    void set_current_audio_level(float level) { level_.store(level); }

private:
    std::atomic<float> floor_{0.0f};
    std::atomic<float> ceiling_{0.0f};
    std::atomic<float> level_{0.0f};
};

}  // namespace brimvale::engine::audio
