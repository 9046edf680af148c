#pragma once
// The state a model backend keeps about its models beyond their slots: the
// one-load-at-a-time guard (the load flag, its start time on the engine's
// clock and the queued load request) and the per-engine inference counters.
// Each ModelBackend owns one of each (ModelBackend::load_guard,
// ModelBackend::inference), so two backends never hold each other's loads or
// inferences; every member is safe from any thread.

#include "engine/inference/engine_state.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brimvale::engine::residency {

// Unix milliseconds of the system clock (0 before 1970).
std::uint64_t system_now_ms();

// Unix milliseconds: the load guard's start times and the idle watcher's
// time. Tests hand a clock they move by hand.
using EngineClock = std::function<std::uint64_t()>;

class ModelLoadGuard;

// The right to load a model, held for one load: ModelLoadGuard::claim
// answers one only when no other load runs, and the load ends
// (ModelLoadGuard::end) when it is destroyed, however the caller leaves (an
// early return or an exception).
class ModelLoadSlot {
public:
    ~ModelLoadSlot();
    ModelLoadSlot(ModelLoadSlot&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
    ModelLoadSlot(const ModelLoadSlot&) = delete;
    ModelLoadSlot& operator=(const ModelLoadSlot&) = delete;
    ModelLoadSlot& operator=(ModelLoadSlot&&) = delete;

private:
    friend class ModelLoadGuard;
    explicit ModelLoadSlot(ModelLoadGuard& guard) : guard_(&guard) {}
    ModelLoadGuard* guard_;
};

class ModelLoadGuard {
public:
    explicit ModelLoadGuard(EngineClock now_ms = system_now_ms) : now_ms_(std::move(now_ms)) {}
    ModelLoadGuard(const ModelLoadGuard&) = delete;
    ModelLoadGuard& operator=(const ModelLoadGuard&) = delete;

    // The engine's clock, in Unix milliseconds.
    std::uint64_t now_ms() const { return now_ms_(); }

    // True when the caller may load (no other load was running); it must then
    // call end when its load ends. A refused caller must not call it. Prefer
    // claim, whose slot cannot leave the flag set.
    bool begin();
    // Clears the queued load request and then the load flag.
    void end();
    // begin, then the automated-run pause before a model load
    // (pause_before_model_load); nothing when a load runs already.
    std::optional<ModelLoadSlot> claim();
    // Claims the load like begin when none runs; otherwise, in the same
    // locked step, makes `model_id` the queued request (replacing any earlier
    // one) and runs `on_queued` while the lock is still held.
    bool begin_or_queue(const std::string& model_id, const std::function<void()>& on_queued);
    // The owner's step after a load: takes the queued request out; when there
    // is none, ends the load (clears the load flag) in the same locked step.
    std::optional<std::string> take_queued_or_end();
    // The load flag, read without a lock.
    bool in_progress() const { return in_progress_.load(); }
    // Whole seconds since the running load began; nothing when no load runs.
    std::optional<std::uint64_t> elapsed_secs() const;

private:
    friend class ModelLoadStateHold;

    const EngineClock now_ms_;
    // Guards the flag's transitions, its start time and the queued request.
    // Outside the guard it is taken only through ModelLoadStateHold.
    std::mutex mutex_;
    std::atomic<bool> in_progress_{false};
    std::atomic<std::uint64_t> started_ms_{0};
    std::optional<std::string> queued_;  // guarded by mutex_
};

// Holds `guard` still for its lifetime: no load can begin, be queued or end
// while it lives (the guard's mutex is held only for those updates and
// never across a load). For work that must not overlap a load starting, such
// as unloading and deleting a model's files. It does not wait for a running
// load to end.
class ModelLoadStateHold {
public:
    explicit ModelLoadStateHold(ModelLoadGuard& guard) : guard_(guard), lock_(guard.mutex_) {}
    ModelLoadStateHold(const ModelLoadStateHold&) = delete;
    ModelLoadStateHold& operator=(const ModelLoadStateHold&) = delete;
    // Clears the load flag and the queued load request: the reset of a load
    // taken as wedged.
    void clear_load_in_progress();

private:
    ModelLoadGuard& guard_;
    std::lock_guard<std::mutex> lock_;
};

// The automated-run pause before every model load
// (BRIMVALE_TEST_MODEL_LOAD_DELAY_MS), so a queue can be watched from
// outside; nothing outside that mode.
void pause_before_model_load();

// One counter per engine, raised while that engine transcribes: an unload
// of that engine is deferred while its counter is not 0.
class InferenceCounters {
public:
    std::uint32_t in_progress(inference::EngineKind kind) const { return counts_[index(kind)].load(); }

private:
    friend class InferenceScope;
    static std::size_t index(inference::EngineKind kind) { return static_cast<std::size_t>(kind); }
    std::array<std::atomic<std::uint32_t>, 3> counts_{};
};

// Raises `counters`' counter of `kind` for its lifetime. The transcription
// dispatch holds one around each recogniser call.
class InferenceScope {
public:
    InferenceScope(InferenceCounters& counters, inference::EngineKind kind) : counter_(counters.counts_[counters.index(kind)]) {
        counter_.fetch_add(1);
    }
    ~InferenceScope() { counter_.fetch_sub(1); }
    InferenceScope(const InferenceScope&) = delete;
    InferenceScope& operator=(const InferenceScope&) = delete;

private:
    std::atomic<std::uint32_t>& counter_;
};

}  // namespace brimvale::engine::residency
