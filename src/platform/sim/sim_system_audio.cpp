/*
 * Keeps an in-memory mute flag and the state of one media player; the control calls act on them
 * and a test sets or reads them. Two mutexes split the work: lock_ guards the values, the error
 * and the counters, while hold_lock_ guards only the gate that can stall pause and resume. Both
 * media calls pass the gate before they take lock_, so the setters and getters stay usable while a
 * media call is stalled.
 */
#include "platform/sim/sim_system_audio.hpp"

namespace brimvale::platform::sim {

Result<bool> SimSystemAudio::output_muted() {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    return muted_;
}

Result<void> SimSystemAudio::set_output_muted(bool muted) {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    muted_ = muted;
    // Counts calls rather than flips: muting an already muted output still adds one, a call that
    // failed above does not.
    ++mute_changes_;
    return {};
}

void SimSystemAudio::wait_while_held() {
    std::unique_lock guard(hold_lock_);
    hold_released_.wait(guard, [this] { return !held_; });
}

void SimSystemAudio::hold_media_calls(bool held) {
    {
        std::lock_guard guard(hold_lock_);
        held_ = held;
    }
    // A pause and a resume may be waiting on different threads, so all are woken; after held =
    // true they test held_ again and go on sleeping.
    hold_released_.notify_all();
}

Result<MediaPauseResult> SimSystemAudio::pause_media() {
    wait_while_held();
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    // Counted before the outcome is known, so NoSession, NotPlaying and Refused answers count too.
    ++pause_requests_;
    switch (media_) {
        case SimMediaState::NoPlayer: return MediaPauseResult::NoSession;
        case SimMediaState::Paused:
        case SimMediaState::Stopped: return MediaPauseResult::NotPlaying;
        case SimMediaState::Playing: break;
    }
    if (refuses_pause_) return MediaPauseResult::Refused;
    media_ = SimMediaState::Paused;
    return MediaPauseResult::Paused;
}

Result<MediaResumeResult> SimSystemAudio::resume_media() {
    wait_while_held();
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    ++resume_requests_;
    if (media_ == SimMediaState::NoPlayer) return MediaResumeResult::NoSession;
    // Any existing player ends up Playing, even one that was Stopped or never paused by
    // pause_media().
    media_ = SimMediaState::Playing;
    return MediaResumeResult::Resumed;
}

bool SimSystemAudio::muted() const {
    std::lock_guard guard(lock_);
    return muted_;
}

// Leaves mute_changes_ alone, so a test can tell the user's change from one made through
// set_output_muted().
void SimSystemAudio::set_muted_by_user(bool muted) {
    std::lock_guard guard(lock_);
    muted_ = muted;
}

SimMediaState SimSystemAudio::media() const {
    std::lock_guard guard(lock_);
    return media_;
}

void SimSystemAudio::set_media(SimMediaState state) {
    std::lock_guard guard(lock_);
    media_ = state;
}

void SimSystemAudio::set_refuses_pause(bool refuses) {
    std::lock_guard guard(lock_);
    refuses_pause_ = refuses;
}

void SimSystemAudio::fail_calls(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    error_ = std::move(error);
}

int SimSystemAudio::mute_changes() const {
    std::lock_guard guard(lock_);
    return mute_changes_;
}

int SimSystemAudio::pause_requests() const {
    std::lock_guard guard(lock_);
    return pause_requests_;
}

int SimSystemAudio::resume_requests() const {
    std::lock_guard guard(lock_);
    return resume_requests_;
}

}  // namespace brimvale::platform::sim
