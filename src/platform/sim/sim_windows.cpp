/*
 * Models a desktop as a list of windows plus the id of the focused one, all behind lock_. Test
 * calls create, move and close windows, and typed text goes to whichever window holds the focus.
 * Changes of focus, placement or existence go through note_change(), which numbers them so that
 * wait_for_change() can tell new ones from those an earlier wait already covered. The public
 * methods take lock_ themselves, whereas the private helpers expect it to be held.
 */
#include "platform/sim/sim_windows.hpp"

#include <algorithm>

namespace brimvale::platform::sim {
namespace {

std::string no_window(WindowId window) { return "no such window: " + std::to_string(window); }

}  // namespace

// The pointer leads into windows_, so it is good only while lock_ is held and until a window is
// added or removed. Null means an unknown id, which includes 0, since ids start at 1.
SimWindow* SimWindows::find(WindowId window) {
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const SimWindow& w) { return w.info.id == window; });
    return it == windows_.end() ? nullptr : &*it;
}

const SimWindow* SimWindows::find(WindowId window) const {
    return const_cast<SimWindows*>(this)->find(window);
}

void SimWindows::note_change(WindowId window) {
    // One counter serves all windows and the focus, so the numbers can be compared across keys: a
    // move of window 2 may be change 5 and the focus change after it 6.
    last_change_[window] = ++changes_;
    changed_.notify_all();
}

std::uint64_t SimWindows::last_change_of(const std::vector<WindowId>& watched) const {
    std::uint64_t latest = 0;
    for (const WindowId window : watched) {
        if (const auto it = last_change_.find(window); it != last_change_.end()) latest = std::max(latest, it->second);
    }
    // Key 0 is looked up whether or not it is in `watched`, so a focus change wakes every wait.
    if (const auto it = last_change_.find(0); it != last_change_.end()) latest = std::max(latest, it->second);
    return latest;
}

SimWindows::ChangeWait SimWindows::wait_for_change(const std::vector<WindowId>& watched,
                                                   std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // A window that the previous wait did not watch counts as changed at once, because seen_ may
    // have moved past its latest change. Say window 7 makes change 3 while only window 5 is
    // watched: that wait ends with seen_ = 3, and a later wait on 7 would find 3 > 3 false and
    // miss it.
    const bool fresh = std::any_of(watched.begin(), watched.end(),
                                   [&](WindowId w) { return w != 0 && !waited_watched_.contains(w); });
    // Replaced rather than merged, so a window that is dropped from the list and watched again
    // later is fresh again.
    waited_watched_ = std::set<WindowId>(watched.begin(), watched.end());
    const bool changed =
        fresh || changed_.wait_for(guard, limit, [&] { return last_change_of(watched) > seen_; });
    // Moves past every change so far, unwatched ones included, and does so after a timeout as
    // well.
    seen_ = changes_;
    return changed ? ChangeWait::Changed : ChangeWait::TimedOut;
}

Result<WindowId> SimWindows::foreground() {
    std::lock_guard guard(lock_);
    return focused_;
}

Result<WindowInfo> SimWindows::window_info(WindowId window) {
    std::lock_guard guard(lock_);
    const SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    return w->info;
}

Result<std::vector<WindowInfo>> SimWindows::list_windows() {
    std::lock_guard guard(lock_);
    std::vector<WindowInfo> out;
    for (const auto& w : windows_) out.push_back(w.info);
    return out;
}

Result<void> SimWindows::focus(WindowId window) {
    std::lock_guard guard(lock_);
    ++focus_requests_;
    const SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    // A refusal still returns success, so a caller learns whether the focus moved only by asking
    // foreground(). Focusing the window that already has it records no change and wakes nobody.
    if (!w->refuses_focus && focused_ != window) {
        focused_ = window;
        note_change(0);
    }
    return {};
}

WindowId SimWindows::add_window(std::string title, std::string class_name,
                                std::optional<std::uint32_t> pid) {
    std::lock_guard guard(lock_);
    SimWindow w;
    w.info.id = next_id_++;
    w.info.title = std::move(title);
    w.info.class_name = std::move(class_name);
    // Copied from the info field because the class_name argument has just been moved from.
    w.info.instance_name = w.info.class_name;
    w.info.pid = pid;
    windows_.push_back(std::move(w));
    // `w` was moved into the list, so the id is read from the stored window. No change is noted: a
    // new window wakes no waiter.
    return windows_.back().info.id;
}

Result<void> SimWindows::remove_window(WindowId window) {
    std::lock_guard guard(lock_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const SimWindow& w) { return w.info.id == window; });
    if (it == windows_.end()) return fail(no_window(window));
    windows_.erase(it);
    // The number stays in last_change_ after the window is gone, which is how a wait on the closed
    // window sees it. Closing the focused window records two changes, one for the window and one
    // for the focus.
    note_change(window);
    if (focused_ == window) {
        focused_ = 0;
        note_change(0);
    }
    return {};
}

Result<void> SimWindows::set_foreground(WindowId window) {
    std::lock_guard guard(lock_);
    // 0 stands for no focus and skips the lookup, which would not find it.
    if (window != 0 && !find(window)) return fail(no_window(window));
    if (focused_ != window) {
        focused_ = window;
        note_change(0);
    }
    return {};
}

std::optional<WindowId> SimWindows::find_by_title(std::string_view title) const {
    std::lock_guard guard(lock_);
    for (const auto& w : windows_) {
        if (w.info.title == title) return w.info.id;
    }
    return std::nullopt;
}

Result<void> SimWindows::set_refuses_focus(WindowId window, bool refuses) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    w->refuses_focus = refuses;
    return {};
}

Result<void> SimWindows::set_paste_keys(WindowId window, SimPasteKeys keys) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    w->paste_keys = keys;
    return {};
}

SimPasteKeys SimWindows::focused_paste_keys() {
    std::lock_guard guard(lock_);
    const SimWindow* w = find(focused_);
    // Without a focus focused_ is 0, find() gives null and the Editor default applies.
    return w ? w->paste_keys : SimPasteKeys::Editor;
}

Result<void> SimWindows::set_title(WindowId window, std::string title) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    // No change is noted, so a new title does not wake wait_for_change().
    w->info.title = std::move(title);
    return {};
}

Result<void> SimWindows::set_fullscreen(WindowId window, bool fullscreen) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    // Kept aside because the next assignment replaces the whole placement, `shown` included;
    // without it, switching full screen would bring a minimised window back into view.
    const bool shown = w->placement.shown;
    w->info.fullscreen = fullscreen;
    w->placement = fullscreen ? kSimScreenPlacement : kSimWindowPlacement;
    w->placement.shown = shown;
    note_change(window);
    return {};
}

Result<void> SimWindows::set_minimised(WindowId window, bool minimised) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    // Only the visibility changes; a minimised window keeps its place, its size and even the
    // focus.
    w->placement.shown = !minimised;
    note_change(window);
    return {};
}

Result<void> SimWindows::set_placement(WindowId window, WindowPlacement placement) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    w->placement = placement;
    // The flag lives in both structures, and copying it keeps window_info() and window_placement()
    // in agreement.
    w->info.fullscreen = placement.fullscreen;
    note_change(window);
    return {};
}

Result<WindowPlacement> SimWindows::window_placement(WindowId window) {
    std::lock_guard guard(lock_);
    const SimWindow* w = find(window);
    if (!w) return fail(no_window(window));
    return w->placement;
}

bool SimWindows::append_typed(std::string_view utf8) {
    std::lock_guard guard(lock_);
    SimWindow* w = find(focused_);
    if (!w) return false;
    w->typed.append(utf8);
    return true;
}

bool SimWindows::erase_last_typed() {
    std::lock_guard guard(lock_);
    SimWindow* w = find(focused_);
    if (!w) return false;
    std::string& t = w->typed;
    // True although nothing was deleted: the result says whether a window had the focus, not
    // whether text was removed.
    if (t.empty()) return true;
    // Step back over UTF-8 continuation bytes (10xxxxxx) to the lead byte.
    std::size_t cut = t.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    // For "aé" (bytes 61 C3 A9) cut starts at 2, steps back over A9 to the lead byte C3 at 1, and
    // erasing from there leaves "a".
    t.erase(cut);
    return true;
}

std::string SimWindows::typed(WindowId window) const {
    std::lock_guard guard(lock_);
    const SimWindow* w = find(window);
    // An unknown window reads as empty text, the same as one that nothing was typed into.
    return w ? w->typed : std::string();
}

void SimWindows::clear_typed(WindowId window) {
    std::lock_guard guard(lock_);
    if (SimWindow* w = find(window)) w->typed.clear();
}

std::vector<SimWindow> SimWindows::windows() const {
    std::lock_guard guard(lock_);
    return windows_;
}

std::size_t SimWindows::focus_requests() const {
    std::lock_guard guard(lock_);
    return focus_requests_;
}

}  // namespace brimvale::platform::sim
