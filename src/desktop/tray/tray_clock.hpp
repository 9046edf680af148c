#pragma once
// The monotonic clock and the timer of the tray's timed rules (the 8 s list
// caches, the picture's three-minute sleep, the update check's wait for the
// About window), replaceable by tests.

#include <chrono>
#include <functional>

namespace brimvale::desktop::tray {

using TrayInstant = std::chrono::steady_clock::time_point;

TrayInstant tray_now();
// Tests only: `now` answers the time from here on; nothing restores the
// system clock.
void set_tray_clock_for_testing(std::function<TrayInstant()> now);

// Runs `task` once `delay` has passed, on the asynchronous runtime.
void tray_call_after(std::chrono::steady_clock::duration delay, std::function<void()> task);
// Tests only: `schedule` receives every delayed task instead (nothing:
// the runtime's timers again).
void set_tray_timer_for_testing(
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> schedule);

// Whole seconds elapsed from `since` to `now` (0 when `now` is earlier).
std::chrono::seconds::rep whole_seconds_between(TrayInstant since, TrayInstant now);

}  // namespace brimvale::desktop::tray
