#include "engine/audio/audio_state.hpp"

#include "log.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <shared_mutex>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::state";
constexpr std::string_view kLifecycleLog = "brimvale_lib::engine::audio::recording_lifecycle";

struct StateCell {
    std::shared_mutex lock;
    AudioState value;
};

StateCell& cell() {
    static StateCell c;
    return c;
}

// Replaces the state under its lock. Recording → Processing keeps the
// dictation when `next` names none. The old value is handed back so that a
// dictation it held ends (and puts its profile back) outside the lock.
AudioState replace_locked(AudioState next) {
    if (next.kind == AudioStateKind::Processing && !next.dictation &&
        cell().value.kind == AudioStateKind::Recording) {
        next.dictation = cell().value.dictation;
    }
    AudioState old = std::move(cell().value);
    cell().value = std::move(next);
    return old;
}

std::atomic<std::uint64_t> g_processing_generation{0};
std::atomic<std::uint64_t> g_aborted_generation{0};
std::atomic<std::uint64_t> g_last_engine_activity{0};

// RECORDING_LIFECYCLE_LOCK: taken only through RecordingLifecycleHold.
std::mutex& recording_lifecycle_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string_view audio_state_name(AudioStateKind kind) {
    switch (kind) {
        case AudioStateKind::Idle: return "Idle";
        case AudioStateKind::Recording: return "Recording";
        case AudioStateKind::Processing: return "Processing";
    }
    return "Idle";
}

AudioState current_audio_state() {
    std::shared_lock guard(cell().lock);
    return cell().value;
}

void set_audio_state(AudioState state) {
    AudioState old;
    std::unique_lock guard(cell().lock);
    old = replace_locked(std::move(state));
    guard.unlock();
}

bool audio_state_is_recording() {
    std::shared_lock guard(cell().lock);
    return cell().value.kind == AudioStateKind::Recording;
}

void enter_processing() {
    AudioState old;
    std::unique_lock guard(cell().lock);
    old = replace_locked(AudioState::processing());
    g_processing_generation.fetch_add(1);
    guard.unlock();
}

std::optional<std::optional<std::int64_t>> transition_from_recording(AudioState next) {
    AudioStateKind current;
    AudioState old;
    {
        std::unique_lock guard(cell().lock);
        current = cell().value.kind;
        if (current == AudioStateKind::Recording) {
            auto target = cell().value.target_hwnd;
            old = replace_locked(std::move(next));
            next = cell().value;
            if (next.kind == AudioStateKind::Processing) g_processing_generation.fetch_add(1);
            guard.unlock();
            log::debug(kLog, "State transition: Recording → {}", audio_state_name(next.kind));
            return target;
        }
    }
    log::debug(kLog, "State transition rejected: not Recording (current={})", audio_state_name(current));
    return std::nullopt;
}

bool transition_state_if(AudioStateKind expected, AudioState next) {
    AudioStateKind current;
    bool moved = false;
    AudioState old;
    {
        std::unique_lock guard(cell().lock);
        current = cell().value.kind;
        if (current == expected) {
            old = replace_locked(std::move(next));
            next = cell().value;
            moved = true;
        }
    }
    if (moved) {
        log::debug(kLog, "State transition: {} → {}", audio_state_name(current), audio_state_name(next.kind));
    } else {
        log::debug(kLog, "State transition rejected: expected predicate failed (current={}), wanted {}",
                   audio_state_name(current), audio_state_name(next.kind));
    }
    return moved;
}

bool force_idle_if_processing() {
    AudioState old;
    std::unique_lock guard(cell().lock);
    if (cell().value.kind != AudioStateKind::Processing) return false;
    g_aborted_generation.store(g_processing_generation.load());
    old = replace_locked(AudioState::idle());
    guard.unlock();
    return true;
}

std::uint64_t processing_generation() { return g_processing_generation.load(); }
std::uint64_t aborted_generation() { return g_aborted_generation.load(); }
bool generation_aborted(std::uint64_t g) { return g_aborted_generation.load() >= g; }

RecordingStateGuard::~RecordingStateGuard() {
    if (!armed_) return;
    const AudioStateKind before = current_audio_state().kind;
    const bool moved = transition_state_if(AudioStateKind::Processing, AudioState::idle());
    if (moved && before == AudioStateKind::Processing) {
        log::warn(kLifecycleLog, "RecordingStateGuard: resetting state to Idle (task panicked or dropped)");
    }
}

RecordingLifecycleHold hold_recording_lifecycle() {
    return RecordingLifecycleHold(std::unique_lock<std::mutex>(recording_lifecycle_lock()));
}

std::optional<RecordingLifecycleHold> try_hold_recording_lifecycle() {
    std::unique_lock<std::mutex> lock(recording_lifecycle_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return RecordingLifecycleHold(std::move(lock));
}

nlohmann::json get_recording_status() {
    const AudioState state = current_audio_state();
    nlohmann::json out;
    switch (state.kind) {
        case AudioStateKind::Idle: out["status"] = "idle"; break;
        case AudioStateKind::Recording: out["status"] = "recording"; break;
        case AudioStateKind::Processing: out["status"] = "processing"; break;
    }
    out["duration"] = nullptr;
    if (state.kind == AudioStateKind::Recording) {
        const auto elapsed = audio_clock()->now() - state.started_at;
        const float secs = std::chrono::duration<float>(elapsed).count();
        if (std::isfinite(secs)) out["duration"] = secs;
    }
    return out;
}

void record_engine_activity() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    g_last_engine_activity.store(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

std::uint64_t last_engine_activity() { return g_last_engine_activity.load(); }

void reset_audio_state_for_testing() {
    set_audio_state(AudioState::idle());
    g_processing_generation.store(0);
    g_aborted_generation.store(0);
}

}  // namespace brimvale::engine::audio
