/*
 * Keeps the recorder's state, retry audio and activity time and hands them out as copies, so a
 * reader holds no lock while using them. state_lock_ guards the state and retry_lock_ the retry
 * entry, while the processing and aborted generations and the activity time are atomics. State
 * writes here pass through replace_locked; the lifecycle holds only keep whole operations apart.
 */
#include "engine/audio/audio_state.hpp"

#include "log/log.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::state";

}  // namespace

std::string_view audio_state_name(AudioStateKind kind) {
    switch (kind) {
        case AudioStateKind::Idle: return "Idle";
        case AudioStateKind::Recording: return "Recording";
        case AudioStateKind::Processing: return "Processing";
    }
    return "Idle";
}

// Needs state_lock_ held for writing. AudioState::processing() carries no dictation, so the
// recording's is taken over here. The old state is returned so that the caller can let it die
// after unlocking.
AudioState Recorder::replace_locked(AudioState next) {
    if (next.kind == AudioStateKind::Processing && !next.dictation && state_.kind == AudioStateKind::Recording) {
        next.dictation = state_.dictation;
    }
    AudioState old = std::move(state_);
    state_ = std::move(next);
    return old;
}

AudioState Recorder::state() const {
    std::shared_lock guard(state_lock_);
    return state_;
}

void Recorder::set_state(AudioState state) {
    // Declared before the guard so that it outlives the lock: if it holds the last reference, the
    // dictation's destructor runs with the state unlocked.
    AudioState old;
    std::unique_lock guard(state_lock_);
    old = replace_locked(std::move(state));
    guard.unlock();
}

RetryAudio retry_audio_of(const dictation_value::Dictation& dictation, std::shared_ptr<const std::vector<float>> samples,
                          float duration_secs) {
    RetryAudio kept{std::move(samples), duration_secs, dictation};
    // Clears only the copy; the dictation under way keeps both.
    kept.dictation.profile_override.reset();
    kept.dictation.recording.reset();
    return kept;
}

void Recorder::keep_for_retry(RetryAudio audio) {
    std::lock_guard guard(retry_lock_);
    retry_ = std::move(audio);
}

void Recorder::forget_retry() {
    std::lock_guard guard(retry_lock_);
    retry_.reset();
}

std::optional<RetryAudio> Recorder::retry_audio() const {
    std::lock_guard guard(retry_lock_);
    return retry_;
}

dictation_value::DictationPtr Recorder::dictation() const { return state().dictation; }

RecordingLifecycleHold Recorder::hold_lifecycle() {
    return RecordingLifecycleHold(std::unique_lock<std::timed_mutex>(lifecycle_lock_));
}

std::optional<RecordingLifecycleHold> Recorder::try_hold_lifecycle() {
    std::unique_lock<std::timed_mutex> lock(lifecycle_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return RecordingLifecycleHold(std::move(lock));
}

std::optional<RecordingLifecycleHold> Recorder::hold_lifecycle_unless(const std::function<bool()>& give_up) {
    // How often `give_up` is asked while another holder has the lock.
    constexpr auto kGiveUpCheckEvery = std::chrono::milliseconds(5);
    std::unique_lock<std::timed_mutex> lock(lifecycle_lock_, std::defer_lock);
    // Each try waits up to 5 ms before give_up is asked, so a lock freed within the first one is
    // taken without asking.
    while (!lock.try_lock_for(kGiveUpCheckEvery)) {
        if (give_up()) return std::nullopt;
    }
    return RecordingLifecycleHold(std::move(lock));
}

void Recorder::reset() {
    {
        // The block ends before set_state, which locks the same mutex; std::shared_mutex is not
        // recursive, so holding on would deadlock.
        std::unique_lock guard(state_lock_);
        delivering_generation_ = 0;
    }
    set_state(AudioState::idle());
    processing_generation_.store(0);
    aborted_generation_.store(0);
    forget_retry();
    last_engine_activity_.store(0);
}

void Recorder::record_engine_activity() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A system clock set before 1970 stores 0 instead of wrapping to a huge unsigned value.
    last_engine_activity_.store(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

nlohmann::json get_recording_status(const Recorder& recorder, const AudioClock& clock) {
    // One copy serves both fields, so status and start time belong to the same recording.
    const AudioState state = recorder.state();
    nlohmann::json out;
    switch (state.kind) {
        case AudioStateKind::Idle: out["status"] = "idle"; break;
        case AudioStateKind::Recording: out["status"] = "recording"; break;
        case AudioStateKind::Processing: out["status"] = "processing"; break;
    }
    out["duration"] = nullptr;
    if (state.kind == AudioStateKind::Recording) {
        const auto elapsed = clock.now() - state.started_at;
        const float secs = std::chrono::duration<float>(elapsed).count();
        if (std::isfinite(secs)) out["duration"] = secs;
    }
    return out;
}


}  // namespace brimvale::engine::audio
