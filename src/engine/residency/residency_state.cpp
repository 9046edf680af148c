/*
 * Keeps model loads to one at a time and dates the running one. A caller either claims a slot,
 * whose destructor ends the load, or uses begin_or_queue and then calls take_queued_or_end after
 * each load until it answers nothing. The queued id is guarded by the mutex, while elapsed_secs
 * reads only atomics.
 */
#include "engine/residency/residency_state.hpp"

#include "log/log.hpp"
#include "runtime/test_knobs.hpp"

#include <chrono>
#include <exception>
#include <thread>

namespace brimvale::engine::residency {
namespace {

constexpr std::string_view kAutoloadLog = "brimvale_lib::engine::model_autoload";

}  // namespace

std::uint64_t system_now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ModelLoadSlot::~ModelLoadSlot() {
    if (guard_ != nullptr) guard_->end();
}

bool ModelLoadGuard::begin() {
    std::lock_guard lock(mutex_);
    const bool was_running = in_progress_.exchange(true);
    // Only the winner sets the start time, so a refused caller does not make the running load look
    // younger.
    if (!was_running) started_ms_.store(now_ms());
    return !was_running;
}

void ModelLoadGuard::end() {
    {
        std::lock_guard lock(mutex_);
        queued_.reset();
    }
    in_progress_.store(false);
}

std::optional<ModelLoadSlot> ModelLoadGuard::claim() {
    if (!begin()) return std::nullopt;
    // Owned from here, so that the load ends even if the pause throws.
    ModelLoadSlot slot(*this);
    pause_before_model_load();
    return slot;
}

bool ModelLoadGuard::begin_or_queue(const std::string& model_id, const std::function<void()>& on_queued) {
    std::lock_guard lock(mutex_);
    const bool was_running = in_progress_.exchange(true);
    if (!was_running) {
        started_ms_.store(now_ms());
        return true;
    }
    // There is one place: if `a` and then `b` are queued during a load, `b` alone is kept.
    // on_queued runs under the mutex, so it must not call a method that locks it.
    queued_ = model_id;
    if (on_queued) on_queued();
    return false;
}

std::optional<std::string> ModelLoadGuard::take_queued_or_end() {
    std::lock_guard lock(mutex_);
    auto queued = std::exchange(queued_, std::nullopt);
    // When a request is taken the flag stays set, and the caller goes on as owner of the next
    // load.
    if (!queued) in_progress_.store(false);
    return queued;
}

std::optional<std::uint64_t> ModelLoadGuard::elapsed_secs() const {
    if (!in_progress_.load()) return std::nullopt;
    const auto started = started_ms_.load();
    if (started == 0) return std::nullopt;
    const auto now = now_ms();
    // A clock moved back gives 0 rather than a wrapped value; 2999 ms gives 2.
    return (now > started ? now - started : 0) / 1000;
}

void ModelLoadStateHold::clear_load_in_progress() {
    guard_.in_progress_.store(false);
    guard_.queued_.reset();
}

void pause_before_model_load() {
    const auto knob = honoured_test_knob("BRIMVALE_TEST_MODEL_LOAD_DELAY_MS");
    if (!knob) return;
    try {
        // stoull reads leading digits, so `250ms` pauses for 250 ms, while `abc` throws and is
        // skipped with the warning.
        const auto ms = std::stoull(*knob);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } catch (const std::exception&) {
        log::warn(kAutoloadLog, "Ignoring BRIMVALE_TEST_MODEL_LOAD_DELAY_MS: not a number of milliseconds");
    }
}

}  // namespace brimvale::engine::residency
