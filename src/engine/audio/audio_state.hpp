#pragma once
// The recorder: the recording state machine (Idle, Recording, Processing)
// with the dictation under way, the processing generations that let a late
// task learn that its run was reset, the audio kept from the last dictation
// for a retry, the time of the engine's last activity, the microphone's level
// figures (LevelMeterState), the input device found last (InputDeviceMemory),
// the microphone checks' running state (MicCheck), the count of its
// processing tasks still running (WorkInFlight), and the lifecycle lock
// that keeps start, stop, cancel and retry from overlapping. Also the status
// query. Every move of the state is one of the named operations of
// recording_transitions.hpp.
//
// Lock order: the lifecycle lock before the state's lock; the state's lock is
// held only for the read or write of the value, never across a wait.
// Log target `brimvale_lib::engine::audio::state`.

#include "engine/audio/audio_clock.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/mic_check.hpp"
#include "engine/audio/recording_data.hpp"
#include "dictation_value/dictation.hpp"
#include "runtime/work_in_flight.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::engine::audio {

enum class AudioStateKind { Idle, Recording, Processing };

struct AudioState {
    AudioStateKind kind = AudioStateKind::Idle;
    // Recording only: the start.
    AudioClock::time_point started_at{};
    // Recording and Processing: the dictation under way. Moving from
    // Recording to Processing keeps it; leaving for Idle releases it.
    dictation_value::DictationPtr dictation;

    static AudioState idle() { return {}; }
    static AudioState processing() { return {AudioStateKind::Processing, {}, nullptr}; }
    static AudioState recording(AudioClock::time_point started, dictation_value::DictationPtr dictation = nullptr) {
        return {AudioStateKind::Recording, started, std::move(dictation)};
    }
};

// "Idle", "Recording", "Processing".
std::string_view audio_state_name(AudioStateKind kind);

// The audio kept from the last dictation whose recognition may be retried,
// with that dictation (its target window is the retry's).
struct RetryAudio {
    std::shared_ptr<const std::vector<float>> samples;  // mono, 16000 Hz
    float duration_secs = 0.0f;
    // Without its profile's overrides and its recording: a kept entry neither
    // holds a profile over the live settings nor keeps the capture alive.
    dictation_value::Dictation dictation;
};

// The retry entry of `dictation`'s prepared audio.
RetryAudio retry_audio_of(const dictation_value::Dictation& dictation, std::shared_ptr<const std::vector<float>> samples,
                          float duration_secs);

class RecordingLifecycleHold;

// Owns the dictation under way and the audio of the last one kept for a
// retry. The program has one, built in startup::Program and handed by reference to the
// dictation pipeline (Services::recorder) and to the readers around it (tray,
// idle watcher, keep-warm, microphone checks, status commands). Its state
// moves only through RecordingTransitions.
class Recorder {
public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // A copy of the state.
    AudioState state() const;
    bool is_recording() const { return state().kind == AudioStateKind::Recording; }
    // The generation of the latest processing run and the newest one reset.
    std::uint64_t processing_generation() const { return processing_generation_.load(); }
    std::uint64_t aborted_generation() const { return aborted_generation_.load(); }
    // A processing run of generation `g` has been reset (cancel, watchdog).
    bool generation_aborted(std::uint64_t g) const { return aborted_generation_.load() >= g; }
    // The dictation under way (recording or processing), or nothing.
    dictation_value::DictationPtr dictation() const;
    // Waits until no other holder has the lifecycle lock (see RecordingLifecycleHold).
    [[nodiscard]] RecordingLifecycleHold hold_lifecycle();
    // Without waiting: nothing while another holder has it (the idle
    // watcher's way of learning that a recording is starting).
    [[nodiscard]] std::optional<RecordingLifecycleHold> try_hold_lifecycle();
    // Waits like hold_lifecycle, but gives up (nothing) as soon as `give_up`
    // answers true; asked every few milliseconds while another holder has it.
    [[nodiscard]] std::optional<RecordingLifecycleHold> hold_lifecycle_unless(const std::function<bool()>& give_up);

    // The retry entry: replaced by each dictation that reaches recognition,
    // dropped once one is delivered or thrown away.
    void keep_for_retry(RetryAudio audio);
    void forget_retry();
    std::optional<RetryAudio> retry_audio() const;

    // The engine's last activity: Unix seconds of the last use of a
    // recogniser or of a model loaded for a recording (0 before the first),
    // from which the idle watcher counts the idle time.
    void record_engine_activity();
    std::uint64_t last_engine_activity() const { return last_engine_activity_.load(); }

    // The microphone's noise floor, speech ceiling and current level: seeded
    // and metered by this recorder's recordings and the microphone check,
    // read by the processing's gate, the live preview and the level query.
    // reset() leaves them as they are: they describe the microphone, not a
    // dictation.
    LevelMeterState& levels() { return levels_; }
    const LevelMeterState& levels() const { return levels_; }

    // The microphone found last: the recording starts and stream reopens on
    // this recorder, its keep-warm and microphone checks, and the warm-ups
    // and the tray's microphone switch wired with it look the device up
    // through it (or make it forget). reset() leaves it as it is, as it
    // leaves the levels.
    InputDeviceMemory& input_device_memory() { return input_device_memory_; }

    // The stream, generation and stop of the microphone check under way on
    // this recorder and whether its test of all microphones runs: the checks
    // started on one recorder are stopped and refused only through it.
    // reset() leaves it as it is.
    MicCheck& mic_check() { return mic_check_; }

    // The detached tasks of this recorder's processing runs (the
    // transcription task, the retry and the re-transcription), each counted
    // from its spawn until its last step on the services it was handed, a
    // cancelled or reset run's recognition included, which goes on after the
    // state is back to Idle. Whoever destroys those services waits on it
    // first; the program never does. reset() leaves it as it is.
    WorkInFlight& tasks_in_flight() { return tasks_in_flight_; }
    const WorkInFlight& tasks_in_flight() const { return tasks_in_flight_; }

    // Idle, generations 0, no retry entry, no engine activity.
    void reset();

private:
    // The writes of the state, made only through RecordingTransitions (see
    // recording_transitions.hpp), which names each move and checks the run.
    friend class RecordingTransitions;
    // Lets a test put the state where its case starts (tests/support).
    friend struct RecorderTestAccess;

    // Plain write without predicate or log. A released dictation ends after
    // the state's lock is let go (see dictation.hpp).
    void set_state(AudioState state);

    AudioState replace_locked(AudioState next);

    mutable std::shared_mutex state_lock_;
    AudioState state_;
    std::atomic<std::uint64_t> processing_generation_{0};
    std::atomic<std::uint64_t> aborted_generation_{0};
    // The newest run whose task has begun to deliver (see
    // RecordingTransitions::claim_delivery); written under the state's lock.
    std::uint64_t delivering_generation_ = 0;
    std::timed_mutex lifecycle_lock_;
    mutable std::mutex retry_lock_;
    std::optional<RetryAudio> retry_;
    std::atomic<std::uint64_t> last_engine_activity_{0};
    LevelMeterState levels_;
    InputDeviceMemory input_device_memory_;
    MicCheck mic_check_;
    WorkInFlight tasks_in_flight_;
};

// Holds the recorder's lifecycle lock, which guards no data: start, stop, cancel,
// retry and a re-transcription's start each hold one from their start to
// their return, so they never overlap.
class RecordingLifecycleHold {
public:
    RecordingLifecycleHold(RecordingLifecycleHold&&) noexcept = default;
    RecordingLifecycleHold& operator=(RecordingLifecycleHold&&) noexcept = default;

private:
    friend class Recorder;
    explicit RecordingLifecycleHold(std::unique_lock<std::timed_mutex> lock) : lock_(std::move(lock)) {}

    std::unique_lock<std::timed_mutex> lock_;
};

// The state of `recorder` as {"status": "idle"|"recording"|"processing",
// "duration": seconds while recording (32-bit float, measured on `clock`,
// the one the recording started on), else null}. Never fails.
nlohmann::json get_recording_status(const Recorder& recorder, const AudioClock& clock);

}  // namespace brimvale::engine::audio
