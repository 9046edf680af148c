/*
 * Decides whether the process must override GDK_BACKEND to get X11 windows, and words the messages
 * about that choice and about a display that would not open. The override is recorded by the
 * platform layer, and the start-up note is built from that record, so the note has something to
 * tell only after choose_x11_backend has run.
 */
#include "shell/display_backend.hpp"

#include "platform/linux/own_environment.hpp"

#include <fmt/format.h>

namespace brimvale::shell {
namespace {

constexpr auto kBackendVariable = "GDK_BACKEND";

}  // namespace

// Names are compared whole, without trimming or case folding. "wayland,x11" is cut at index 7,
// "wayland" fails, and the remaining "x11" matches; an empty list allows nothing.
bool gdk_backend_allows_x11(std::string_view backends) {
    while (true) {
        const auto comma = backends.find(',');
        const std::string_view name = backends.substr(0, comma);
        if (name == "x11" || name == "*") return true;
        if (comma == std::string_view::npos) return false;
        backends.remove_prefix(comma + 1);
    }
}

void choose_x11_backend(const std::optional<std::string>& backends) {
    // An unset variable restricts nothing and is left alone, but one set to an empty text is
    // overridden.
    if (!backends || gdk_backend_allows_x11(*backends)) return;
    platform::linux::override_for_own_process(kBackendVariable, "x11");
}

std::optional<std::string> backend_override_note() {
    for (const auto& entry : platform::linux::own_overrides()) {
        if (entry.name != kBackendVariable) continue;
        return fmt::format(
            "GDK_BACKEND={} leaves out X11: set to {} for this process (its windows are X11 windows, on Wayland "
            "through Xwayland); the programs it starts get GDK_BACKEND={}",
            entry.original, entry.own, entry.original);
    }
    return std::nullopt;
}

std::string no_display_message(const platform::SessionFacts& session) {
    // Must come before the plain test for an empty DISPLAY, which would otherwise hide the advice
    // on installing Xwayland.
    if (session.wayland() && !session.xwayland()) {
        return "cannot open an X11 display: this Wayland session has no Xwayland (DISPLAY is not set). Brimvale's "
               "windows are X11 windows and need Xwayland: install it (Debian, Ubuntu: sudo apt install xwayland; "
               "Fedora: sudo dnf install xorg-x11-server-Xwayland; Arch: sudo pacman -S xorg-xwayland), make sure "
               "the compositor starts it (sway: \"xwayland enable\" in its configuration; GNOME and KDE Plasma "
               "start it by themselves), then log out and in again";
    }
    if (session.x11_display.empty()) return "cannot open an X11 display (DISPLAY is not set)";
    return fmt::format("cannot open the X11 display {} (is the X server running, and may this user use it?)",
                       session.x11_display);
}

}  // namespace brimvale::shell
