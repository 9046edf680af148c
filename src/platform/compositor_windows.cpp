/*
 * Joins the X11 side's windows and the compositor's toplevels into one window system. The flag in
 * a window id decides which side answers a question about that window; listing, foreground and
 * waiting ask the X11 side first and add what the compositor tells. While the compositor tells
 * nothing, these three give the X11 answer alone. Known process ids and the last seen list
 * generation are kept between calls, both guarded by lock_.
 */
#include "platform/compositor_windows.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <cctype>

namespace brimvale::platform {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::windows";

// How long one wait on the X11 side lasts while the compositor's list may
// change meanwhile.
constexpr auto kX11WaitSlice = std::chrono::milliseconds(250);

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
bool same_ascii_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

WindowId choose_foreground(WindowId x11_foreground, const std::vector<Toplevel>& toplevels) {
    if (x11_foreground != 0) return x11_foreground;
    for (const auto& t : toplevels) {
        if (t.activated) return wayland_window_id(t.serial);
    }
    return 0;
}

WindowInfo toplevel_info(const Toplevel& toplevel) {
    WindowInfo info;
    info.id = wayland_window_id(toplevel.serial);
    info.title = toplevel.title;
    info.class_name = toplevel.app_id;
    info.instance_name = toplevel.app_id;
    info.fullscreen = toplevel.fullscreen;
    return info;
}

// The title must match exactly, the application id only without case: class "XTerm" matches app_id
// "xterm" if both titles are the same.
bool toplevel_is_x11_window(const Toplevel& toplevel, const std::vector<WindowInfo>& x11_windows) {
    return std::any_of(x11_windows.begin(), x11_windows.end(), [&](const WindowInfo& w) {
        return w.title == toplevel.title &&
               (same_ascii_text(w.class_name, toplevel.app_id) || same_ascii_text(w.instance_name, toplevel.app_id));
    });
}

// Callers check is_wayland_window first, since only the low 32 bits are compared and an X11 id
// could equal a serial. Serial 5 has the id 2^40 + 5, which is cut back to 5 here.
std::optional<Toplevel> CompositorWindowSystem::find(WindowId window) {
    const std::uint32_t serial = wayland_serial(window);
    for (auto& t : toplevels_->toplevels()) {
        if (t.serial == serial) return t;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> CompositorWindowSystem::pid_of(const Toplevel& toplevel) {
    {
        std::lock_guard guard(lock_);
        for (const auto& [serial, pid] : pids_) {
            if (serial == toplevel.serial) return pid;
        }
    }
    // Asked without lock_, as the answer may take a round trip. Only a found process is
    // remembered, so a toplevel without one is asked about again next time.
    const auto pid = toplevels_->pid_of(toplevel);
    if (pid) {
        std::lock_guard guard(lock_);
        pids_.emplace_back(toplevel.serial, *pid);
        // Closed windows' entries go once the list grows past the open ones.
        if (pids_.size() > 256) {
            const auto open = toplevels_->toplevels();
            std::erase_if(pids_, [&](const auto& entry) {
                return std::none_of(open.begin(), open.end(), [&](const Toplevel& t) { return t.serial == entry.first; });
            });
        }
    }
    return pid;
}

Result<WindowId> CompositorWindowSystem::foreground() {
    // Said at the first question, once the log exists (the platform is made
    // before it).
    std::call_once(source_logged_, [this] {
        if (toplevels_->tells()) {
            log::info(kLog, "the focused Wayland window comes from {}", toplevels_->describe());
        } else {
            log::info(kLog, "this Wayland compositor does not tell which window has the focus (no toplevel list, "
                            "or no answer yet): only Xwayland's windows are known");
        }
    });
    auto x11 = x11_->foreground();
    if (x11 && *x11 != 0) return x11;
    // An X11 error or "no window" is passed on only here; once the compositor tells, its list
    // decides and the X11 error is dropped.
    if (!toplevels_->tells()) return x11;
    return choose_foreground(0, toplevels_->toplevels());
}

Result<WindowInfo> CompositorWindowSystem::window_info(WindowId window) {
    if (!is_wayland_window(window)) return x11_->window_info(window);
    const auto toplevel = find(window);
    if (!toplevel) return fail("no such window: " + std::to_string(window));
    WindowInfo info = toplevel_info(*toplevel);
    info.pid = pid_of(*toplevel);
    return info;
}

Result<std::vector<WindowInfo>> CompositorWindowSystem::list_windows() {
    auto listed = x11_->list_windows();
    // A failed X11 listing counts as empty, so native windows are still listed while the
    // compositor tells.
    std::vector<WindowInfo> out = listed ? std::move(*listed) : std::vector<WindowInfo>{};
    if (!toplevels_->tells()) {
        if (!listed) return fail(listed.error());
        return out;
    }
    // A copy, because out grows in the loop: compared with out, a second native window with the
    // same title and application id would be dropped as a duplicate.
    const std::vector<WindowInfo> x11_windows = out;
    for (const auto& t : toplevels_->toplevels()) {
        if (toplevel_is_x11_window(t, x11_windows)) continue;
        WindowInfo info = toplevel_info(t);
        info.pid = pid_of(t);
        out.push_back(std::move(info));
    }
    return out;
}

Result<WindowPlacement> CompositorWindowSystem::window_placement(WindowId window) {
    if (!is_wayland_window(window)) return x11_->window_placement(window);
    const auto toplevel = find(window);
    if (!toplevel) return fail("no such window: " + std::to_string(window));
    // The output's rectangle stands in for the window's own, which holds only while it is
    // full-screen and not minimised.
    if (toplevel->fullscreen && toplevel->output && !toplevel->minimized) {
        WindowPlacement placement = *toplevel->output;
        placement.shown = true;
        placement.framed = false;
        placement.fullscreen = true;
        return placement;
    }
    return fail("the compositor does not tell where this Wayland window stands");
}

Result<void> CompositorWindowSystem::focus(WindowId window) {
    if (!is_wayland_window(window)) return x11_->focus(window);
    if (!find(window)) return fail("no such window: " + std::to_string(window));
    return toplevels_->activate(wayland_serial(window));
}

WindowSystem::ChangeWait CompositorWindowSystem::wait_for_change(const std::vector<WindowId>& watched,
                                                                 std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    std::vector<WindowId> x11_watched;
    for (const WindowId w : watched) {
        if (!is_wayland_window(w)) x11_watched.push_back(w);
    }
    // Compares and moves the mark in one step. The mark outlives the call, so a list change
    // between two waits ends the next one at once.
    const auto changed_since_last = [this] {
        const auto now = toplevels_->generation();
        std::lock_guard guard(lock_);
        if (now == seen_generation_) return false;
        seen_generation_ = now;
        return true;
    };
    if (!toplevels_->tells()) return x11_->wait_for_change(x11_watched, limit);
    const auto deadline = Clock::now() + limit;
    // With a limit of 600 ms the X11 waits last about 250, 250 and 100 ms; a toplevel change at
    // 300 ms is noticed near 500. A zero limit checks the list once and never waits on X11.
    for (;;) {
        if (changed_since_last()) return ChangeWait::Changed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return ChangeWait::TimedOut;
        const auto x11 = x11_->wait_for_change(x11_watched, std::min(left, kX11WaitSlice));
        if (x11 == ChangeWait::Changed) return ChangeWait::Changed;
        if (x11 == ChangeWait::Unsupported) {
            // Only the compositor's list can wake the wait.
            std::uint64_t seen = 0;
            {
                std::lock_guard guard(lock_);
                seen = seen_generation_;
            }
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The result can be ignored: changed_since_last decides the answer and also moves the
            // mark, so the same change is not reported again.
            if (rest > std::chrono::milliseconds::zero()) (void)toplevels_->wait_past(seen, rest);
            return changed_since_last() ? ChangeWait::Changed : ChangeWait::TimedOut;
        }
    }
}

bool CompositorWindowSystem::tells_focused_window() { return toplevels_->tells(); }

}  // namespace brimvale::platform
