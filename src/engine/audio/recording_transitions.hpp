#pragma once
// Every move of the recording state, Idle → Recording → Processing → Idle,
// as one named operation on the recorder. Nothing else writes the state.
//
// Each operation checks, under the state's lock, that the state is still the
// one it moves: a recording's moves name that recording, and a move out of
// Processing names the generation of its run. So when two of them race (a
// user's stop and the automatic stop, a cancel and a task's end, the
// watchdog and a task's end) exactly one of them moves the state and the
// other finds nothing to do.
//
// Lifecycle lock: the recording commands (start, stop, cancel, retry, a
// re-transcription's start) pass the hold they took; the consumer loop's
// automatic stop and its end on a device failure take the lock themselves.
// The moves that end a run (drop, task done, guard, watchdog) are checked
// against their generation instead and never wait for the lock: a task's end
// must not wait on a command that may be waiting on the task.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_data.hpp"
#include "dictation_value/dictation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brimvale::engine::audio {

// The consumer loop's claim on its recording: the lifecycle hold, kept until
// the recording is handed to its processing task, and the run's generation.
struct AutoStopClaim {
    RecordingLifecycleHold lifecycle;
    std::uint64_t generation = 0;
};

class RecordingTransitions {
public:
    explicit RecordingTransitions(Recorder& recorder) : recorder_(recorder) {}

    // The recording commands, each under the hold it took.

    // Any state → Recording of `dictation`, started at `started`: a new
    // recording may begin while an earlier one is still being processed.
    void start(const RecordingLifecycleHold& hold, AudioClock::time_point started, dictation_value::DictationPtr dictation);
    // Recording of `recording` → Processing: the run's new generation.
    // Nothing when the state holds another recording or none.
    std::optional<std::uint64_t> stop_for_processing(const RecordingLifecycleHold& hold,
                                                     const std::shared_ptr<Recording>& recording);
    // Recording of `recording` → Idle: a press too short, or a cancel.
    bool discard(const RecordingLifecycleHold& hold, const std::shared_ptr<Recording>& recording);
    // Processing → Idle, marking its run reset: a user's cancel. False when
    // not Processing, or when the run's task has begun to deliver (its text
    // is on its way; the run ends as it finishes).
    bool cancel_processing(const RecordingLifecycleHold& hold);
    // Idle → Processing for a retry or a re-transcription: the run's
    // generation. Nothing when not Idle.
    std::optional<std::uint64_t> begin_reprocessing(const RecordingLifecycleHold& hold);

    // The consumer loop's own moves; each takes the lifecycle lock, waiting
    // for a command that holds it unless `stop_asked` answers true, in which
    // case that command stops or cancels the recording and nothing moves here.

    // The automatic stop (length limit, a silent stream) or the salvage of a
    // failed device: Recording of `recording` → Processing.
    std::optional<AutoStopClaim> auto_stop(const std::shared_ptr<Recording>& recording,
                                           const std::function<bool()>& stop_asked);
    // The loop's end with nothing to hand on: Recording of `recording` → Idle.
    bool abandon(const std::shared_ptr<Recording>& recording, const std::function<bool()>& stop_asked);

    // The end of run `generation`.

    // A stopped recording that will not be recognised (no audio, too short,
    // silence, a failed preparation): Processing → Idle. REQUIRES: called by
    // the stop that began the run, under its hold.
    bool drop(std::uint64_t generation);
    // The task of run `generation` is about to deliver its text: false when
    // the run was reset meanwhile (its result must not surface); after true,
    // a cancel or the watchdog no longer resets it.
    bool claim_delivery(std::uint64_t generation);
    // The task of run `generation` is done: Processing → Idle, unless a newer
    // run or a recording owns the state.
    bool task_done(std::uint64_t generation);
    // The 180 s watchdog of run `generation`: Processing → Idle, marking the
    // run reset, when that run is still current and has not begun to deliver.
    bool watchdog(std::uint64_t generation);

private:
    // Why a move may not be made from `state` while `running` is the newest
    // run's generation, or null when it may.
    using Refusal = std::function<const char*(const AudioState& state, std::uint64_t running)>;
    // Under the state's lock: unless `refusal` says why not, the state
    // becomes `next` (Processing as a new generation), the running generation
    // marked reset first when `mark_reset`; answers the generation the state
    // ends in. A refusal is logged and changes nothing.
    std::optional<std::uint64_t> move_if(const Refusal& refusal, AudioStateKind next, bool mark_reset = false);

    Recorder& recorder_;
};

// Returns its run's Processing to Idle (task_done) when dropped while armed:
// the safety net of a processing task that fails or is abandoned. Moves only
// its own run (the generation current when it was made, or `generation`),
// never Recording or a newer run.
class RecordingStateGuard {
public:
    explicit RecordingStateGuard(Recorder& recorder)
        : recorder_(recorder), generation_(recorder.processing_generation()) {}
    RecordingStateGuard(Recorder& recorder, std::uint64_t generation) : recorder_(recorder), generation_(generation) {}
    ~RecordingStateGuard();
    RecordingStateGuard(const RecordingStateGuard&) = delete;
    RecordingStateGuard& operator=(const RecordingStateGuard&) = delete;
    // The task has put the state back itself.
    void disarm() { armed_ = false; }

private:
    Recorder& recorder_;
    std::uint64_t generation_;
    bool armed_ = true;
};

}  // namespace brimvale::engine::audio
