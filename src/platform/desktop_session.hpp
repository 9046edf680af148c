#pragma once
// The desktop session this program runs in, known once at start: an X11
// session, or a Wayland one (with or without Xwayland, the X server of a
// Wayland compositor through which this program's windows and its X11 paths
// reach the screen). What reaches other programs (the hotkeys, the insertion,
// the clipboard, the pages that explain them) asks it instead of the
// environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

enum class SessionType { X11, Wayland };

struct SessionFacts {
    SessionType type = SessionType::X11;
    // WAYLAND_DISPLAY (empty: not set).
    std::string wayland_display;
    // DISPLAY (empty: not set): on a Wayland session Xwayland's.
    std::string x11_display;
    // The first name of XDG_CURRENT_DESKTOP ("GNOME", "KDE", "sway",
    // "Hyprland"; empty when it is not set).
    std::string desktop;

    bool wayland() const { return type == SessionType::Wayland; }
    // A Wayland session with an X server for this program's windows.
    bool xwayland() const { return wayland() && !x11_display.empty(); }
    friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// A variable of the environment, nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The session the environment describes: Wayland when XDG_SESSION_TYPE is
// "wayland" or WAYLAND_DISPLAY is set and not empty, otherwise X11.
SessionFacts session_from_environment(const EnvLookup& env);

// "x11" or "wayland".
std::string_view session_type_name(SessionType type);

// The one line the start-up logs about the session, e.g. "Desktop session:
// Wayland (sway), WAYLAND_DISPLAY=wayland-1, Xwayland on :1".
std::string describe_session(const SessionFacts& facts);

class DesktopSession {
public:
    virtual ~DesktopSession() = default;
    // The same answer for the whole run.
    virtual SessionFacts facts() const = 0;
};

}  // namespace brimvale::platform
