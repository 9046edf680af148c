#pragma once
// The idle watcher: every 60 s (first tick at once) it unloads the local LLM
// and the active speech model after `model_idle_unload_minutes` without
// engine use, when `model_idle_unload_enabled` is on. It leaves the model
// alone while a recording or processing runs, while a model loads, and while
// a recording is starting; each such skip restarts the idle period.
// Log target `brimvale_lib::engine::idle_watcher`.

#include "engine/audio/audio_state.hpp"
#include "engine/residency/model_loader.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brimvale::engine::residency {

inline constexpr std::chrono::seconds kIdleWatcherTick{60};

// What one tick looks at and acts on; the defaults reach the backend given
// (its engine clock, its load guard, its slots: the loaded check, the
// unload), the recorder given (its last engine activity, its state, its
// lifecycle lock) and the local-LLM unload given. Tests replace members.
struct IdleWatcherDeps {
    std::function<std::uint64_t()> now_secs;       // Unix seconds
    std::function<std::uint64_t()> last_activity;  // Recorder::last_engine_activity
    std::function<void()> record_activity;
    std::function<bool()> is_busy;
    std::function<bool()> load_in_progress;
    std::function<bool()> active_model_loaded;
    // the recorder's lifecycle lock, taken without waiting (nothing when another
    // holder has it); held until the tick ends.
    std::function<std::optional<audio::RecordingLifecycleHold>()> try_hold_recording;
    // The local LLM: unloads it when idle for `limit_secs`; true
    // when it unloaded. Empty: there is no local LLM to unload.
    std::function<bool(std::uint64_t limit_secs)> unload_local_llm_if_idle;
    std::function<void()> unload_active_model;
};
// The engine core's calls over `backend` and `recorder` (its engine activity,
// busy while it is not Idle, its lifecycle lock); both outlive the value. The
// local LLM is unloaded through `unload_local_llm_if_idle`: the program's
// LocalLlm's own, handed in by the wiring (the engine core does not reach
// into the LLM module).
IdleWatcherDeps default_idle_watcher_deps(ModelBackend& backend, audio::Recorder& recorder,
                                          std::function<bool(std::uint64_t limit_secs)> unload_local_llm_if_idle);

enum class IdleTick {
    Disabled,
    BelowLimit,
    SkippedBusy,
    SkippedLoading,
    NothingLoaded,
    SkippedRecordingStarting,
    SkippedBecameBusy,
    Unloaded,
};

// One tick of the watcher, settings read now. Emits `bv:model_unloaded`
// {reason: "idle_timeout", engine: "llm-local"} after the local LLM and
// {reason: "idle_timeout"} after the speech model.
IdleTick idle_watcher_tick(const IdleWatcherDeps& deps);

// A running watcher's stop request, shared by the value and the thread.
struct IdleWatcherStop;

// The stop channel of the watcher this value started; the program's is the
// one the Program builds, which the start-up task starts and the shutdown stops.
// Safe from any thread; the watcher's thread keeps its own share of the
// channel, so the value may go before the thread ends.
class IdleWatcher {
public:
    // The start-up task's step: stops the watcher this value runs, records
    // engine activity, and starts a new one on a thread of its own with
    // `deps` and `period`.
    void start(IdleWatcherDeps deps, std::chrono::milliseconds period = kIdleWatcherTick);
    // Sends stop to the watcher this value runs, which logs "Model idle
    // watcher stopped" and ends; a second call does nothing. A watcher
    // another value started goes on.
    void stop();

private:
    std::mutex lock_;
    std::shared_ptr<IdleWatcherStop> running_;
};

}  // namespace brimvale::engine::residency
