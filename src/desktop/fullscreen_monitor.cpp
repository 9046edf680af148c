#include "desktop/fullscreen_monitor.hpp"

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "platform/own_window.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <limits>
#include <mutex>
#include <thread>

namespace brimvale::desktop {
namespace {

constexpr auto kScreenLog = "brimvale_lib::desktop::screen_unseen";

ScreenRect rect_of(const platform::WindowPlacement& p) {
    return {p.x, p.y, static_cast<std::int64_t>(p.x) + p.width, static_cast<std::int64_t>(p.y) + p.height};
}

std::vector<ScreenRect> shell_monitors(const shell::Shell& sh) {
    std::vector<ScreenRect> out;
    for (const auto& m : sh.monitors()) {
        out.push_back({m.position.x, m.position.y, static_cast<std::int64_t>(m.position.x) + m.size.width,
                       static_cast<std::int64_t>(m.position.y) + m.size.height});
    }
    return out;
}

// The squared distance from a point to a rectangle (0 inside it).
std::int64_t distance2(const ScreenRect& r, std::int64_t x, std::int64_t y) {
    const std::int64_t dx = x < r.left ? r.left - x : (x >= r.right ? x - (r.right - 1) : 0);
    const std::int64_t dy = y < r.top ? r.top - y : (y >= r.bottom ? y - (r.bottom - 1) : 0);
    return dx * dx + dy * dy;
}

// The monitor `window` covers full-screen, if it covers one.
std::optional<ScreenRect> covered_monitor(platform::WindowSystem& windows, platform::WindowId window,
                                          const std::vector<ScreenRect>& monitors) {
    const auto placement = windows.window_placement(window);
    if (!placement) return std::nullopt;
    for (const auto& m : monitors) {
        if (covers_monitor_fullscreen(*placement, m, monitors)) return m;
    }
    return std::nullopt;
}

// The monitor nearest to the window labelled `label`, from the shell.
std::optional<ScreenRect> own_monitor(const shell::Shell& sh, const std::string& label,
                                      const std::vector<ScreenRect>& monitors) {
    const auto snapshot = sh.window_snapshot(label);
    if (!snapshot) return std::nullopt;
    const ScreenRect own_rect{snapshot->outer_position.x, snapshot->outer_position.y,
                              static_cast<std::int64_t>(snapshot->outer_position.x) + snapshot->outer_size.width,
                              static_cast<std::int64_t>(snapshot->outer_position.y) + snapshot->outer_size.height};
    return monitor_nearest_to(own_rect, monitors);
}

}  // namespace

// The check with the foreground window already read. The foreign window's
// placement is read first: most of the time it covers no monitor and the
// shell need not be asked where its own window is (a dozen X round trips,
// five times a second, for an idle bar). The monitors, a few round trips of
// their own, are read only when there is a foreign window to check: with the
// bar or nothing in front and none remembered, the answer is false unasked.
bool FullscreenMonitor::fullscreen_on_same_monitor(const std::string& label,
                                                   const platform::Result<platform::WindowId>& foreground) {
    auto* sh = app::current_shell();
    if (sh == nullptr) return false;
    const auto own = sh->native_window(label);
    if (!own || *own == 0) return false;
    const auto is_foreign = [&](platform::WindowId w) { return w != 0 && w != *own; };
    const auto last = last_fullscreen_.load();
    const bool check_foreground = foreground && is_foreign(*foreground);
    if (!check_foreground && !is_foreign(last)) {
        last_fullscreen_.store(0);
        return false;
    }
    const auto monitors = shell_monitors(*sh);
    if (monitors.empty()) return false;
    auto& windows = *platform::current_platform().windows;
    // The own window's monitor, read once and only when a foreign window
    // covers a monitor; without it (the window is gone) the answer is false
    // and the remembered window is kept.
    std::optional<std::optional<ScreenRect>> own_place;
    const auto own_place_known = [&] {
        if (!own_place) own_place = own_monitor(*sh, label, monitors);
        return own_place->has_value();
    };

    if (check_foreground) {
        if (const auto covered = covered_monitor(windows, *foreground, monitors)) {
            if (!own_place_known()) return false;
            if (**own_place == *covered) {
                last_fullscreen_.store(*foreground);
                return true;
            }
        }
    }
    if (is_foreign(last)) {
        if (const auto covered = covered_monitor(windows, last, monitors)) {
            if (!own_place_known()) return false;
            if (**own_place == *covered) return true;
        }
    }
    last_fullscreen_.store(0);
    return false;
}

std::optional<ScreenRect> monitor_nearest_to(const ScreenRect& window, const std::vector<ScreenRect>& monitors) {
    const std::int64_t cx = window.left + (window.right - window.left) / 2;
    const std::int64_t cy = window.top + (window.bottom - window.top) / 2;
    std::optional<ScreenRect> best;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : monitors) {
        const auto d = distance2(m, cx, cy);
        if (d < best_distance) {
            best_distance = d;
            best = m;
        }
    }
    return best;
}

bool covers_monitor_fullscreen(const platform::WindowPlacement& window, const ScreenRect& monitor,
                               const std::vector<ScreenRect>& monitors) {
    if (!window.shown) return false;
    const ScreenRect r = rect_of(window);
    const auto nearest = monitor_nearest_to(r, monitors);
    if (!nearest || !(*nearest == monitor)) return false;
    if (r.left > monitor.left || r.top > monitor.top || r.right < monitor.right || r.bottom < monitor.bottom) {
        return false;
    }
    return !window.framed || window.fullscreen;
}

bool FullscreenMonitor::is_fullscreen_on_same_monitor(const std::string& label) {
    if (app::current_shell() == nullptr) return false;
    return fullscreen_on_same_monitor(label, platform::current_platform().windows->foreground());
}

void FullscreenMonitor::tick() {
    auto& windows = *platform::current_platform().windows;
    const auto foreground = windows.foreground();
    hotkeys_.follow_foreground(windows, foreground.value_or(0),
                               static_cast<std::int64_t>(commands::own_main_hwnd().load()));
    watched_.clear();
    if (foreground && *foreground != 0) watched_.push_back(*foreground);
    auto* sh = app::current_shell();
    if (sh == nullptr || !sh->has_window(kMainWindowLabel)) return;
    const bool now = fullscreen_on_same_monitor(kMainWindowLabel, foreground);
    const auto own = sh->native_window(kMainWindowLabel);
    const platform::WindowId own_id = own ? *own : 0;
    if (own_id != 0) std::erase(watched_, own_id);
    const auto last = last_fullscreen_.load();
    if (last != 0 && last != own_id && std::find(watched_.begin(), watched_.end(), last) == watched_.end()) {
        watched_.push_back(last);
    }
    if (!watched_.empty() && own_id != 0) watched_.push_back(own_id);
    if (now == reported_) return;
    reported_ = now;
    app::emit_event("bv:fullscreen_changed", now);
}

void FullscreenMonitor::watch_screen() {
    const auto screen = platform::current_platform().screen;
    if (!screen) return;
    const auto started = screen->start([this](const platform::ScreenState& state) {
        const bool unseen = state.unseen();
        {
            std::lock_guard hold(screen_lock_);
            if (unseen == screen_unseen_) return;
            screen_unseen_ = unseen;
        }
        log::info(kScreenLog, "the screen is {} (screen saver {}, session {})", unseen ? "unseen" : "seen again",
                  state.saver_on ? "on" : "off",
                  state.locked ? (*state.locked ? "locked" : "unlocked") : "lock unknown");
        app::emit_event("bv:screen_unseen", unseen);
    });
    if (!started) log::info(kScreenLog, "the screen counts as seen: {}", started.error());
}

void FullscreenMonitor::stop_screen_watch() {
    if (const auto screen = platform::current_platform().screen) screen->stop();
}

bool FullscreenMonitor::screen_unseen() const {
    std::lock_guard hold(screen_lock_);
    return screen_unseen_;
}

void FullscreenMonitor::start_fullscreen_monitor() {
    std::call_once(started_, [this] {
        watch_screen();
        try {
            std::thread([this] {
                // The shell answers window and monitor geometry on its UI
                // thread only, so each cycle runs there; the thread waits for
                // it to end (a busy UI thread: at most a safety interval) to
                // learn which windows to watch next, and a cycle still queued
                // is not queued twice.
                struct Shared {
                    std::mutex lock;
                    std::condition_variable done;
                    bool queued = false;
                    std::vector<platform::WindowId> watched;
                };
                auto shared = std::make_shared<Shared>();
                for (;;) {
                    std::unique_lock lock(shared->lock);
                    if (!shared->queued) {
                        shared->queued = true;
                        app::run_on_ui_thread([this, shared] {
                            tick();
                            std::lock_guard done(shared->lock);
                            shared->watched = watched();
                            shared->queued = false;
                            shared->done.notify_all();
                        });
                    }
                    shared->done.wait_for(lock, kFullscreenSafetyInterval, [&] { return !shared->queued; });
                    const auto watched = shared->watched;
                    lock.unlock();
                    // Never more often than the poll this wait replaces; a
                    // change meanwhile ends the wait at once.
                    std::this_thread::sleep_for(kFullscreenPollInterval);
                    const auto windows = platform::current_platform().windows;
                    if (windows->wait_for_change(watched, kFullscreenSafetyInterval - kFullscreenPollInterval) ==
                        platform::WindowSystem::ChangeWait::Unsupported) {
                        continue;  // polled every kFullscreenPollInterval
                    }
                }
            }).detach();
        } catch (const std::system_error&) {
            // Without the thread the interface is never told; nothing else depends on it.
        }
    });
}

}  // namespace brimvale::desktop
