#pragma once
// What the shells can do to and say about their windows beyond creating,
// showing and closing them: geometry, window-manager states, monitors, the
// cursor, moving by drag and the page zoom. The pages reach these through
// the shell's own "plugin:window|…" and "plugin:webview|…" commands and the
// program's window commands.

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::shell {

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct PhysicalSize {
    int width = 0;
    int height = 0;
};

// A size or position in logical pixels (physical = round(logical x scale)).
struct LogicalSize {
    double width = 0;
    double height = 0;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// The part of a monitor a taskbar or panel does not cover, in physical
// pixels of the desktop.
struct WorkArea {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct MonitorInfo {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    WorkArea work_area;
    bool primary = false;
};

// One window as the shell sees it now. Positions and sizes are physical.
struct WindowSnapshot {
    std::string label;
    std::string title;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    double scale_factor = 1.0;
    double zoom = 1.0;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool decorated = true;
    bool resizable = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool ignore_cursor_events = false;
    bool no_activate = false;
};

// A window-manager state switched on or off.
enum class WindowFlag {
    AlwaysOnTop,         // kept above other windows
    AlwaysOnBottom,      // kept below other windows
    Decorations,         // title bar and borders
    Resizable,
    SkipTaskbar,         // left out of taskbars and pagers
    IgnoreCursorEvents,  // clicks go to the window below
    NoActivate,          // a click does not give it the keyboard focus
    Maximized,
    Minimized,
};

// Which size a size call sets: the window's own, or its bounds.
enum class SizeBound { Inner, Minimum, Maximum };

// Events the shell sends to a window's own page when something happens to
// that window. Payloads: moved {x, y}, resized {width, height} (physical),
// scale-changed {scaleFactor, size: {width, height}}, the others null.
inline constexpr std::string_view kWindowFocusEvent = "window://focus";
inline constexpr std::string_view kWindowBlurEvent = "window://blur";
inline constexpr std::string_view kWindowMovedEvent = "window://moved";
inline constexpr std::string_view kWindowResizedEvent = "window://resized";
inline constexpr std::string_view kWindowScaleChangedEvent = "window://scale-changed";
inline constexpr std::string_view kWindowCloseRequestedEvent = "window://close-requested";
inline constexpr std::string_view kWindowDestroyedEvent = "window://destroyed";

// The error text of a window call naming a label no window has.
inline std::string window_not_found_error(const std::string& label) { return "window '" + label + "' not found"; }

}  // namespace brimvale::shell
