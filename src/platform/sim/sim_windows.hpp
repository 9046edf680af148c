#pragma once
// Simulated desktop windows. Each window keeps the text typed into it, so a
// test can see where injected input landed.

#include "platform/window_system.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::sim {

// Where a new window stands: a framed 800 x 600 window at (100, 100).
inline constexpr WindowPlacement kSimWindowPlacement{100, 100, 800, 600, true, true, false};
// The screen a full-screen window covers: the simulated shell's monitor.
inline constexpr WindowPlacement kSimScreenPlacement{0, 0, 1920, 1080, true, false, true};

// Which keys paste into a simulated window, as in the real programs: an
// editor pastes the clipboard on Ctrl+V (and on Ctrl+Shift+V), a VTE or Qt
// terminal only on Ctrl+Shift+V (its Ctrl+V is a control character), and
// xterm-like terminals only the PRIMARY selection on Shift+Insert.
enum class SimPasteKeys : std::uint8_t { Editor, CtrlShiftV, ShiftInsertPrimary };

struct SimWindow {
    WindowInfo info;
    WindowPlacement placement = kSimWindowPlacement;
    std::string typed;           // everything typed or pasted into it, UTF-8
    bool refuses_focus = false;  // focus() requests for it are ignored
    SimPasteKeys paste_keys = SimPasteKeys::Editor;
};

class SimWindows : public WindowSystem {
public:
    Result<WindowId> foreground() override;
    Result<WindowInfo> window_info(WindowId window) override;
    Result<std::vector<WindowInfo>> list_windows() override;
    // Moves the focus unless the window refuses it; fails for an unknown window.
    Result<void> focus(WindowId window) override;
    Result<WindowPlacement> window_placement(WindowId window) override;
    // Woken by a focus change, or by a watched window's placement, full
    // screen, minimising or closing, made through the calls below.
    ChangeWait wait_for_change(const std::vector<WindowId>& watched, std::chrono::milliseconds limit) override;

    // Creates a window (not focused) and answers its id; ids start at 1.
    WindowId add_window(std::string title, std::string class_name,
                        std::optional<std::uint32_t> pid = std::nullopt);
    // Closes a window; the focus goes to nobody when it had it.
    Result<void> remove_window(WindowId window);
    // The user clicks a window (0: nobody has the focus). Ignores refuses_focus.
    Result<void> set_foreground(WindowId window);
    // The first window with exactly this title.
    std::optional<WindowId> find_by_title(std::string_view title) const;
    Result<void> set_refuses_focus(WindowId window, bool refuses);
    Result<void> set_title(WindowId window, std::string title);
    Result<void> set_paste_keys(WindowId window, SimPasteKeys keys);
    // How the focused window pastes; Editor when no window has the focus.
    SimPasteKeys focused_paste_keys();
    // Full screen: the window covers kSimScreenPlacement without a frame;
    // leaving it puts the window back at kSimWindowPlacement.
    Result<void> set_fullscreen(WindowId window, bool fullscreen);
    // Minimised windows are not shown.
    Result<void> set_minimised(WindowId window, bool minimised);
    Result<void> set_placement(WindowId window, WindowPlacement placement);

    // Typing into the focused window. Both answer false when no window has the
    // focus (the input is lost, as on a real desktop).
    bool append_typed(std::string_view utf8);
    // Deletes the last character (code point) of the focused window's text.
    bool erase_last_typed();

    std::string typed(WindowId window) const;
    void clear_typed(WindowId window);
    std::vector<SimWindow> windows() const;
    // Number of focus() calls so far (granted or not).
    std::size_t focus_requests() const;

private:
    SimWindow* find(WindowId window);
    const SimWindow* find(WindowId window) const;
    // Records a change of the focus (0) or of one window's placement and
    // wakes the waiters. Called with lock_ held.
    void note_change(WindowId window);
    // The latest change of the focus or of a window in `watched`.
    std::uint64_t last_change_of(const std::vector<WindowId>& watched) const;

    mutable std::mutex lock_;
    std::vector<SimWindow> windows_;
    WindowId focused_ = 0;
    WindowId next_id_ = 1;
    std::size_t focus_requests_ = 0;

    // Changes are numbered; last_change_ holds each window's latest (0: the
    // focus), seen_ the latest when the last wait returned.
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    std::map<WindowId, std::uint64_t> last_change_;
    std::uint64_t seen_ = 0;
    std::set<WindowId> waited_watched_;
};

}  // namespace brimvale::platform::sim
