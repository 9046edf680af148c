/*
 * Moves the recorder between Idle, Recording and Processing so that racing callers cannot both end
 * the same recording or run. Apart from `start`, the moves go through `move_if`, which checks and
 * writes under one state lock. A stop or retry gets a new generation number, and the run's later
 * calls present it to prove that the state is still theirs. `claim_delivery` takes the same lock,
 * so a run is either reset or allowed to deliver, whichever comes first.
 */
#include "engine/audio/recording_transitions.hpp"

#include "log/log.hpp"

#include <mutex>
#include <utility>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::state";
constexpr std::string_view kLifecycleLog = "brimvale_lib::engine::audio::recording_lifecycle";

bool holds_recording(const AudioState& state, const std::shared_ptr<Recording>& recording) {
    if (state.kind != AudioStateKind::Recording) return false;
    // A state put there without a dictation (a test's) belongs to any loop.
    const std::shared_ptr<Recording> own = state.dictation ? state.dictation->recording : nullptr;
    // Identity is compared by pointer. A null `recording` matches whichever recording is running.
    return !own || !recording || own == recording;
}

void log_moved(AudioStateKind from, AudioStateKind to) {
    log::debug(kLog, "State transition: {} → {}", audio_state_name(from), audio_state_name(to));
}

void log_refused(std::string_view move, AudioStateKind current) {
    log::debug(kLog, "State transition rejected: {} (current={})", move, audio_state_name(current));
}

}  // namespace

// Nothing is refused here. An earlier run that ends later finds Recording instead of Processing
// and leaves it alone. The kind read first serves the log only.
void RecordingTransitions::start(const RecordingLifecycleHold&, AudioClock::time_point started,
                                 dictation_value::DictationPtr dictation) {
    const AudioStateKind before = recorder_.state().kind;
    recorder_.set_state(AudioState::recording(started, std::move(dictation)));
    log_moved(before, AudioStateKind::Recording);
}

// For example, at generation 4 a move to Processing answers 5, and a cancel of that run marks 5 as
// reset, goes to Idle and answers 5 again.
std::optional<std::uint64_t> RecordingTransitions::move_if(const Refusal& refusal, AudioStateKind next,
                                                           bool mark_reset) {
    // Declared before the guard so that the replaced state is destroyed after the unlock: it may
    // hold the last reference to a dictation, whose recording closes its stream on destruction.
    AudioState old;
    std::unique_lock guard(recorder_.state_lock_);
    const AudioStateKind current = recorder_.state_.kind;
    // The refusal runs with the state lock held, so it must stay short and must not take that lock
    // itself.
    if (const char* refused = refusal(recorder_.state_, recorder_.processing_generation_.load())) {
        guard.unlock();
        log_refused(refused, current);
        return std::nullopt;
    }
    std::uint64_t generation = recorder_.processing_generation_.load();
    if (mark_reset) recorder_.aborted_generation_.store(generation);
    if (next == AudioStateKind::Processing) {
        old = recorder_.replace_locked(AudioState::processing());
        // `fetch_add` answers the value before the addition, hence the extra 1.
        generation = recorder_.processing_generation_.fetch_add(1) + 1;
    } else {
        old = recorder_.replace_locked(AudioState::idle());
    }
    guard.unlock();
    log_moved(current, next);
    return generation;
}

std::optional<std::uint64_t> RecordingTransitions::stop_for_processing(const RecordingLifecycleHold&,
                                                                       const std::shared_ptr<Recording>& recording) {
    return move_if([&](const AudioState& state, std::uint64_t) {
        return holds_recording(state, recording) ? nullptr : "not this Recording";
    }, AudioStateKind::Processing);
}

bool RecordingTransitions::discard(const RecordingLifecycleHold&, const std::shared_ptr<Recording>& recording) {
    return move_if([&](const AudioState& state, std::uint64_t) {
        return holds_recording(state, recording) ? nullptr : "not this Recording";
    }, AudioStateKind::Idle).has_value();
}

bool RecordingTransitions::cancel_processing(const RecordingLifecycleHold&) {
    return move_if([this](const AudioState& state, std::uint64_t running) -> const char* {
        if (state.kind != AudioStateKind::Processing) return "not Processing";
        // Read directly because `move_if` already holds the state lock. A claim by an older run
        // differs from `running` and does not block the cancel.
        return recorder_.delivering_generation_ == running ? "the run is delivering" : nullptr;
    }, AudioStateKind::Idle, /*mark_reset=*/true).has_value();
}

std::optional<std::uint64_t> RecordingTransitions::begin_reprocessing(const RecordingLifecycleHold&) {
    return move_if([](const AudioState& state, std::uint64_t) {
        return state.kind == AudioStateKind::Idle ? nullptr : "not Idle";
    }, AudioStateKind::Processing);
}

std::optional<AutoStopClaim> RecordingTransitions::auto_stop(const std::shared_ptr<Recording>& recording,
                                                             const std::function<bool()>& stop_asked) {
    // `stop_asked` is tested again once the hold is obtained, since a command may have asked just
    // before releasing the lock.
    std::optional<RecordingLifecycleHold> hold = recorder_.hold_lifecycle_unless(stop_asked);
    // A command asked the recording to stop while the loop waited: it owns the end.
    if (!hold || stop_asked()) return std::nullopt;
    const std::optional<std::uint64_t> generation = stop_for_processing(*hold, recording);
    if (!generation) return std::nullopt;
    // The hold moves into the claim, so the lifecycle lock stays taken after this returns; on the
    // earlier returns it is released.
    return AutoStopClaim{std::move(*hold), *generation};
}

bool RecordingTransitions::abandon(const std::shared_ptr<Recording>& recording,
                                   const std::function<bool()>& stop_asked) {
    std::optional<RecordingLifecycleHold> hold = recorder_.hold_lifecycle_unless(stop_asked);
    if (!hold || stop_asked()) return false;
    return discard(*hold, recording);
}

bool RecordingTransitions::drop(std::uint64_t generation) { return task_done(generation); }

bool RecordingTransitions::claim_delivery(std::uint64_t generation) {
    std::unique_lock guard(recorder_.state_lock_);
    if (recorder_.generation_aborted(generation)) return false;
    // Keeps the highest claim: if run 6 has claimed and run 5 follows late, the field stays 6 and
    // protects the newer run.
    if (generation > recorder_.delivering_generation_) recorder_.delivering_generation_ = generation;
    return true;
}

bool RecordingTransitions::task_done(std::uint64_t generation) {
    // A newer run (a retry begun after this one was reset) or a recording
    // started meanwhile owns the state: it stays theirs.
    return move_if([generation](const AudioState& state, std::uint64_t running) {
        return state.kind == AudioStateKind::Processing && running == generation ? nullptr : "not this run's Processing";
    }, AudioStateKind::Idle).has_value();
}

// A timer left over from run 7 that fires during run 8 is refused by the generation check. Marking
// the run reset makes a late `claim_delivery` by its task fail.
bool RecordingTransitions::watchdog(std::uint64_t generation) {
    return move_if([this, generation](const AudioState& state, std::uint64_t running) -> const char* {
        if (state.kind != AudioStateKind::Processing || running != generation) return "not this run's Processing";
        return recorder_.delivering_generation_ == generation ? "the run is delivering" : nullptr;
    }, AudioStateKind::Idle, /*mark_reset=*/true).has_value();
}

RecordingStateGuard::~RecordingStateGuard() {
    if (!armed_) return;
    // When the task has already returned the state to Idle, or a newer run owns it, this moves
    // nothing and the warning is not logged.
    if (RecordingTransitions(recorder_).task_done(generation_)) {
        log::warn(kLifecycleLog, "RecordingStateGuard: resetting state to Idle (task panicked or dropped)");
    }
}

}  // namespace brimvale::engine::audio
