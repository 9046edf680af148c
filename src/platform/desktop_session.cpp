/*
 * Turns a few environment variables into a SessionFacts value and renders such a value as one line
 * for the log. The environment is reached through the lookup function the caller passes in, so the
 * answer depends on that function alone. Nothing is stored between calls.
 */
#include "platform/desktop_session.hpp"

#include <fmt/format.h>

namespace brimvale::platform {

SessionFacts session_from_environment(const EnvLookup& env) {
    const auto value = [&env](const char* name) { return env(name).value_or(""); };
    SessionFacts facts;
    facts.wayland_display = value("WAYLAND_DISPLAY");
    facts.x11_display = value("DISPLAY");
    const std::string desktops = value("XDG_CURRENT_DESKTOP");
    // With "ubuntu:GNOME" this keeps "ubuntu"; without a colon find gives npos and substr keeps
    // the whole text.
    facts.desktop = desktops.substr(0, desktops.find(':'));
    // Either sign is enough: a session type of "tty" with WAYLAND_DISPLAY=wayland-1 still counts
    // as Wayland.
    const bool wayland = value("XDG_SESSION_TYPE") == "wayland" || !facts.wayland_display.empty();
    facts.type = wayland ? SessionType::Wayland : SessionType::X11;
    return facts;
}

std::string_view session_type_name(SessionType type) { return type == SessionType::Wayland ? "wayland" : "x11"; }

std::string describe_session(const SessionFacts& facts) {
    const std::string desktop = facts.desktop.empty() ? std::string() : fmt::format(" ({})", facts.desktop);
    if (!facts.wayland()) {
        return fmt::format("Desktop session: X11{}, DISPLAY={}", desktop,
                           facts.x11_display.empty() ? "(not set)" : facts.x11_display);
    }
    const std::string wayland_display = facts.wayland_display.empty() ? "(not set)" : facts.wayland_display;
    const std::string xwayland = facts.xwayland() ? fmt::format("Xwayland on {}", facts.x11_display)
                                                  : std::string("no Xwayland (DISPLAY is not set)");
    return fmt::format("Desktop session: Wayland{}, WAYLAND_DISPLAY={}, {}", desktop, wayland_display, xwayland);
}

}  // namespace brimvale::platform
