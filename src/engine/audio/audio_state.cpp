#include "engine/audio/audio_state.hpp"

#include "log/log.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::state";
constexpr std::string_view kLifecycleLog = "brimvale_lib::engine::audio::recording_lifecycle";

}  // namespace

std::string_view audio_state_name(AudioStateKind kind) {
    switch (kind) {
        case AudioStateKind::Idle: return "Idle";
        case AudioStateKind::Recording: return "Recording";
        case AudioStateKind::Processing: return "Processing";
    }
    return "Idle";
}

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
    AudioState old;
    std::unique_lock guard(state_lock_);
    old = replace_locked(std::move(state));
    guard.unlock();
}

void Recorder::enter_processing() {
    AudioState old;
    std::unique_lock guard(state_lock_);
    old = replace_locked(AudioState::processing());
    processing_generation_.fetch_add(1);
    guard.unlock();
}

std::optional<std::optional<std::int64_t>> Recorder::transition_from_recording(AudioState next) {
    AudioStateKind current;
    AudioState old;
    {
        std::unique_lock guard(state_lock_);
        current = state_.kind;
        if (current == AudioStateKind::Recording) {
            auto target = state_.dictation ? state_.dictation->target_hwnd : std::nullopt;
            old = replace_locked(std::move(next));
            const AudioStateKind now = state_.kind;
            if (now == AudioStateKind::Processing) processing_generation_.fetch_add(1);
            guard.unlock();
            log::debug(kLog, "State transition: Recording → {}", audio_state_name(now));
            return target;
        }
    }
    log::debug(kLog, "State transition rejected: not Recording (current={})", audio_state_name(current));
    return std::nullopt;
}

bool Recorder::transition_state_if(AudioStateKind expected, AudioState next) {
    AudioStateKind current;
    AudioStateKind wanted = next.kind;
    bool moved = false;
    AudioState old;
    {
        std::unique_lock guard(state_lock_);
        current = state_.kind;
        if (current == expected) {
            old = replace_locked(std::move(next));
            wanted = state_.kind;
            moved = true;
        }
    }
    if (moved) {
        log::debug(kLog, "State transition: {} → {}", audio_state_name(current), audio_state_name(wanted));
    } else {
        log::debug(kLog, "State transition rejected: expected predicate failed (current={}), wanted {}",
                   audio_state_name(current), audio_state_name(wanted));
    }
    return moved;
}

bool Recorder::force_idle_if_processing() {
    AudioState old;
    std::unique_lock guard(state_lock_);
    if (state_.kind != AudioStateKind::Processing) return false;
    aborted_generation_.store(processing_generation_.load());
    old = replace_locked(AudioState::idle());
    guard.unlock();
    return true;
}

RetryAudio retry_audio_of(const dictation::Dictation& dictation, std::shared_ptr<const std::vector<float>> samples,
                          float duration_secs) {
    RetryAudio kept{std::move(samples), duration_secs, dictation};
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

dictation::DictationPtr Recorder::dictation() const { return state().dictation; }

RecordingLifecycleHold Recorder::hold_lifecycle() {
    return RecordingLifecycleHold(std::unique_lock<std::mutex>(lifecycle_lock_));
}

std::optional<RecordingLifecycleHold> Recorder::try_hold_lifecycle() {
    std::unique_lock<std::mutex> lock(lifecycle_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return RecordingLifecycleHold(std::move(lock));
}

void Recorder::reset() {
    set_state(AudioState::idle());
    processing_generation_.store(0);
    aborted_generation_.store(0);
    forget_retry();
    last_engine_activity_.store(0);
}

void Recorder::record_engine_activity() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    last_engine_activity_.store(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

RecordingStateGuard::~RecordingStateGuard() {
    if (!armed_) return;
    const AudioStateKind before = recorder_.state().kind;
    const bool moved = recorder_.transition_state_if(AudioStateKind::Processing, AudioState::idle());
    if (moved && before == AudioStateKind::Processing) {
        log::warn(kLifecycleLog, "RecordingStateGuard: resetting state to Idle (task panicked or dropped)");
    }
}

nlohmann::json get_recording_status(const Recorder& recorder, const AudioClock& clock) {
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
