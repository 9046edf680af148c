/*
 * Gives the tray its time and its delayed tasks, from the steady clock and the runtime's timers
 * unless an override is installed. One mutex guards both overrides.
 */
#include "desktop/tray/tray_clock.hpp"

#include "runtime/async_runtime.hpp"

#include <mutex>

namespace brimvale::desktop::tray {
namespace {

std::mutex clock_mutex;
std::function<TrayInstant()> clock_override;
std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> timer_override;

}  // namespace

TrayInstant tray_now() {
    // The override is copied under the lock and called after its release, so it may itself use
    // these functions without deadlock. An empty one means the steady clock.
    std::function<TrayInstant()> now;
    {
        std::lock_guard lock(clock_mutex);
        now = clock_override;
    }
    return now ? now() : std::chrono::steady_clock::now();
}

void set_tray_clock_for_testing(std::function<TrayInstant()> now) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(now);
}

void tray_call_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> schedule;
    {
        std::lock_guard lock(clock_mutex);
        schedule = timer_override;
    }
    if (schedule) {
        schedule(delay, std::move(task));
    } else {
        runtime::call_at(std::chrono::steady_clock::now() + delay, std::move(task));
    }
}

void set_tray_timer_for_testing(
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> schedule) {
    std::lock_guard lock(clock_mutex);
    timer_override = std::move(schedule);
}

// Fractions are cut off, not rounded: 7.9 s counts as 7.
std::chrono::seconds::rep whole_seconds_between(TrayInstant since, TrayInstant now) {
    if (now <= since) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace brimvale::desktop::tray
