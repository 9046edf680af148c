#pragma once
// Top-level windows of the desktop: which one has the focus, what they are
// called, which process owns them, and asking for the focus to move.

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

// A native top-level window; 0 means none. On X11 the client window id, the
// same id the desktop shell reports for its own windows.
using WindowId = std::uint64_t;

struct WindowInfo {
    WindowId id = 0;
    std::string title;         // UTF-8; empty when the window has none
    std::string class_name;    // the window's class (X11: the class part of WM_CLASS)
    std::string instance_name; // X11: the instance part of WM_CLASS; may be empty
    std::optional<std::uint32_t> pid;  // nothing when the window does not say
    bool fullscreen = false;   // the window manager shows it full-screen
};

// Where a window stands on the desktop and how it is drawn.
struct WindowPlacement {
    // The client area's rectangle in desktop pixels (the frame excluded).
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool shown = false;       // mapped and not minimised
    bool framed = false;      // the window manager draws a title bar or border around it
    bool fullscreen = false;  // the window manager shows it full-screen
    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The window with the keyboard focus, 0 when none has it.
    virtual Result<WindowId> foreground() = 0;

    // What is known of one window. Fails when the window no longer exists.
    virtual Result<WindowInfo> window_info(WindowId window) = 0;

    // The managed top-level windows, in the window manager's order.
    virtual Result<std::vector<WindowInfo>> list_windows() = 0;

    // Where `window` stands and how it is drawn. Fails when the window no
    // longer exists.
    virtual Result<WindowPlacement> window_placement(WindowId window) = 0;

    // Asks for `window` to be raised and given the focus. The request may be
    // refused or land later; read foreground() to know.
    virtual Result<void> focus(WindowId window) = 0;

    // How a wait for a window change ended.
    enum class ChangeWait {
        Changed,      // something below changed, or may have
        TimedOut,     // nothing changed within the limit
        Unsupported,  // this window system cannot tell: the caller polls instead
    };

    // Blocks until the focus moves, one of `watched` is moved, resized,
    // shown, hidden, closed or changes its full-screen state or frame, the
    // desktop's size changes, or `limit` has passed. Lets a checker of the
    // focus and placements sleep until its answer may differ instead of
    // asking on a timer. A change since the last wait ends the wait at once,
    // and so does a window newly in `watched` (its changes before it was
    // watched are unknown), so a change between a read and the wait is not
    // lost; a change already read may wake it too. One caller at a time.
    // Returns at once with Unsupported where no such notice exists.
    virtual ChangeWait wait_for_change(const std::vector<WindowId>& watched, std::chrono::milliseconds limit) {
        (void)watched;
        (void)limit;
        return ChangeWait::Unsupported;
    }

    // Whether this desktop tells which window has the focus. False on a
    // Wayland session whose compositor keeps it to itself: foreground() then
    // answers 0 while a native window has the focus, and list_windows() has
    // only the Xwayland windows.
    virtual bool tells_focused_window() { return true; }
};

}  // namespace brimvale::platform
