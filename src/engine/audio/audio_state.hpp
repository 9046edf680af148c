#pragma once
// The recording state machine: AUDIO_STATE (Idle, Recording, Processing), the
// processing generations that let a late task learn that its run was reset,
// the guard that returns a dropped processing task to Idle, the status query
// and RECORDING_LIFECYCLE_LOCK, which keeps start, stop, cancel and retry from
// overlapping.
//
// Lock order: RECORDING_LIFECYCLE_LOCK before AUDIO_STATE; AUDIO_STATE is held
// only for the read or write of the value, never across a wait.
// Log target `brimvale_lib::engine::audio::state`.

#include "engine/audio/audio_clock.hpp"
#include "engine/audio/dictation.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace brimvale::engine::audio {

enum class AudioStateKind { Idle, Recording, Processing };

struct AudioState {
    AudioStateKind kind = AudioStateKind::Idle;
    // Recording only: the window that is to receive the text, and the start.
    std::optional<std::int64_t> target_hwnd;
    AudioClock::time_point started_at{};
    // Recording and Processing: the dictation under way. Moving from
    // Recording to Processing keeps it; leaving for Idle releases it.
    DictationPtr dictation;

    static AudioState idle() { return {}; }
    static AudioState processing() { return {AudioStateKind::Processing, std::nullopt, {}, nullptr}; }
    static AudioState recording(std::optional<std::int64_t> target, AudioClock::time_point started,
                                DictationPtr dictation = nullptr) {
        return {AudioStateKind::Recording, target, started, std::move(dictation)};
    }
};

// "Idle", "Recording", "Processing".
std::string_view audio_state_name(AudioStateKind kind);

// A copy of AUDIO_STATE.
AudioState current_audio_state();
// Plain write without predicate or log, made only by the recording commands
// while they hold the lifecycle lock. A released dictation ends after the
// state's lock is let go (see dictation.hpp).
void set_audio_state(AudioState state);
bool audio_state_is_recording();

// Sets Processing whatever the state was and starts a new generation; the
// dictation of a Recording state goes on with it.
void enter_processing();
// Out of Recording only: the new state replaces Recording and the old target
// window is returned (itself optional); otherwise nothing changes and the
// result is empty. Moving to Processing starts a new generation.
std::optional<std::optional<std::int64_t>> transition_from_recording(AudioState next);
// When `expected` holds the current kind the state becomes `next` (true);
// otherwise nothing changes (false). Never touches the generations.
bool transition_state_if(AudioStateKind expected, AudioState next);
// Processing → Idle, marking the running generation aborted (true);
// any other state: nothing (false).
bool force_idle_if_processing();

// PROCESSING_GENERATION and ABORTED_GENERATION.
std::uint64_t processing_generation();
std::uint64_t aborted_generation();
// A processing task of generation `g` has been reset (cancel, watchdog).
bool generation_aborted(std::uint64_t g);

// Returns Processing to Idle when dropped while armed: the safety net of a
// processing task that fails or is abandoned. Never overrides Recording.
class RecordingStateGuard {
public:
    RecordingStateGuard() = default;
    ~RecordingStateGuard();
    RecordingStateGuard(const RecordingStateGuard&) = delete;
    RecordingStateGuard& operator=(const RecordingStateGuard&) = delete;
    // The task has put the state back itself.
    void disarm() { armed_ = false; }

private:
    bool armed_ = true;
};

// Holds RECORDING_LIFECYCLE_LOCK, which guards no data: start, stop, cancel,
// retry and a re-transcription's start each hold one from their start to
// their return, so they never overlap.
class RecordingLifecycleHold {
public:
    RecordingLifecycleHold(RecordingLifecycleHold&&) noexcept = default;

private:
    friend RecordingLifecycleHold hold_recording_lifecycle();
    friend std::optional<RecordingLifecycleHold> try_hold_recording_lifecycle();
    explicit RecordingLifecycleHold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

    std::unique_lock<std::mutex> lock_;
};
// Waits until no other holder has it.
[[nodiscard]] RecordingLifecycleHold hold_recording_lifecycle();
// Without waiting: nothing while another holder has it (the idle watcher's
// way of learning that a recording is starting).
[[nodiscard]] std::optional<RecordingLifecycleHold> try_hold_recording_lifecycle();

// {"status": "idle"|"recording"|"processing", "duration": seconds while
// recording (32-bit float), else null}. Never fails.
nlohmann::json get_recording_status();

// LAST_ENGINE_ACTIVITY: Unix seconds of the last use of a recogniser.
void record_engine_activity();
std::uint64_t last_engine_activity();

// Tests only: Idle, generations 0.
void reset_audio_state_for_testing();

}  // namespace brimvale::engine::audio
