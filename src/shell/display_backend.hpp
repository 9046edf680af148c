#pragma once
// The GTK shell's windows are X11 windows (the platform layer speaks X11:
// XTest, EWMH), on a Wayland session Xwayland windows. A GDK_BACKEND that
// leaves out X11 (many users set GDK_BACKEND=wayland for the whole session)
// would stop GTK from opening any display: the shell sets it to "x11" for
// this process alone and the programs it starts get the user's value back
// (platform/linux/own_environment.hpp).

#include "platform/desktop_session.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::shell {

// Whether GTK may open an X11 display under this GDK_BACKEND (a comma
// separated list of backend names, "*" for any).
bool gdk_backend_allows_x11(std::string_view backends);

// Called before GTK starts: sets GDK_BACKEND to "x11" for this process when
// `backends` (its value, nothing when not set) leaves out X11.
void choose_x11_backend(const std::optional<std::string>& backends);

// The line the start-up logs about that choice; nothing when GDK_BACKEND was
// left as it was.
std::optional<std::string> backend_override_note();

// Why GTK could not open a display, for the start-up's error message: on a
// Wayland session without Xwayland, that Xwayland is needed and how to get it.
std::string no_display_message(const platform::SessionFacts& session);

}  // namespace brimvale::shell
