#pragma once
// The fullscreen monitor: whenever the focus moves or a window that matters
// to the answer changes (and at least every kFullscreenSafetyInterval, at
// most every kFullscreenPollInterval) it records the last foreign
// foreground window (the insertion target) and tells the interface with
// `bv:fullscreen_changed` (a JSON boolean) whether a full-screen window
// covers the monitor on which the bar (the window labelled "main") stands. A
// full-screen window keeps counting after it lost the focus, until it is
// minimised, closed, moved off or given a frame.
//
// A window covers a monitor in full screen when it is shown (mapped, not
// minimised), the monitor nearest to it is that monitor, its rectangle holds
// the monitor's whole rectangle, and it has no frame or the window manager
// shows it full-screen. The fullscreen monitor logs nothing of that.
//
// It also follows the platform's screen watch and tells the interface with
// `bv:screen_unseen` (a JSON boolean) whether nobody can see the screen at
// all (its saver on or the screen blanked, the session locked; a lock the
// system cannot tell about counts as none): once it is unseen, and at each
// change after. The interface holds the bar's looping animations still
// meanwhile. Each change is logged (target
// `brimvale_lib::desktop::screen_unseen`).

#include "hotkeys/hotkey_state.hpp"
#include "platform/window_system.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::desktop {

// The shortest time between two cycles, and the cycle's period where the
// window system cannot tell when something changed.
inline constexpr std::chrono::milliseconds kFullscreenPollInterval{200};
// The longest time between two cycles where it can: a change it does not
// report (a monitor rearranged without a window moving) is seen this late.
inline constexpr std::chrono::milliseconds kFullscreenSafetyInterval{2000};
inline constexpr auto kMainWindowLabel = "main";

// A rectangle in desktop pixels; right and bottom are exclusive.
struct ScreenRect {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The monitor whose rectangle holds the centre of `window`, else the one
// nearest to that centre; nothing for an empty list.
std::optional<ScreenRect> monitor_nearest_to(const ScreenRect& window, const std::vector<ScreenRect>& monitors);

// The rule above, for one window placement and the desktop's monitors.
bool covers_monitor_fullscreen(const platform::WindowPlacement& window, const ScreenRect& monitor,
                               const std::vector<ScreenRect>& monitors);

// The monitor: the last window it found full screen (the one that keeps
// counting after it lost the focus), what one cycle reported and watched,
// and whether its thread was started. The Program builds one over the program's
// hotkeys' state, never destroyed (its thread runs until the process ends),
// and hands it to the set-up's start and to the shell's
// `is_fullscreen_on_same_monitor`; a test builds its own, and two monitors
// share nothing.
class FullscreenMonitor {
public:
    // Cycles record the foreign foreground window as the last target window
    // of `hotkeys`, which outlives the monitor.
    explicit FullscreenMonitor(hotkeys::HotkeyState& hotkeys) : hotkeys_(hotkeys) {}
    FullscreenMonitor(const FullscreenMonitor&) = delete;
    FullscreenMonitor& operator=(const FullscreenMonitor&) = delete;

    // The test for the window labelled `label` of the running shell: false
    // without a shell, that window or a monitor. UI thread (the shell's
    // geometry). Remembers the covering window in this monitor, so that it
    // keeps counting after losing the focus.
    bool is_fullscreen_on_same_monitor(const std::string& label);

    // One cycle, without the sleep: records the foreign foreground window as
    // the last target window of the hotkeys' state, then emits
    // `bv:fullscreen_changed` when the answer for the main window differs
    // from the last one this monitor reported.
    void tick();
    // The windows whose changes can alter the next answer, as of the last
    // cycle: the foreign foreground window and the remembered full-screen
    // one, and with either the bar's own window (its monitor then counts).
    const std::vector<platform::WindowId>& watched() const { return watched_; }

    // Starts this monitor's thread, which waits for a change of the focus or
    // of the watched windows and then queues one cycle on the UI thread (the
    // shell answers geometry there); it runs until the process ends, so the
    // monitor must live as long. Once per monitor: a later call does nothing.
    void start_fullscreen_monitor();

    // Starts following the platform's screen watch (start_fullscreen_monitor
    // does it too); again after stop_screen_watch. A watch that cannot start
    // is logged and leaves the screen counting as seen.
    void watch_screen();
    void stop_screen_watch();
    // The last answer told to the interface: nobody can see the screen.
    bool screen_unseen() const;

private:
    // The check with the foreground window already read.
    bool fullscreen_on_same_monitor(const std::string& label, const platform::Result<platform::WindowId>& foreground);

    hotkeys::HotkeyState& hotkeys_;
    // The last window found full screen (0 = none).
    std::atomic<platform::WindowId> last_fullscreen_{0};
    bool reported_ = false;
    std::vector<platform::WindowId> watched_;
    std::once_flag started_;
    // Guards the last `bv:screen_unseen` answer; the screen watch's thread sets it.
    mutable std::mutex screen_lock_;
    bool screen_unseen_ = false;
};

}  // namespace brimvale::desktop
