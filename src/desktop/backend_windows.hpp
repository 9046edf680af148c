#pragma once
// The settings, About and licences windows, which the back end opens rather
// than the interface: an open one is raised, a missing one is built off the
// caller's thread (the caller returns at once) and shown by its page once it
// has loaded. Their background follows the interface theme.
// Log target `brimvale_lib::desktop::windows`.

#include "shell/shell.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace brimvale::desktop {

using Rgba = std::array<std::uint8_t, 4>;

inline constexpr Rgba kLightThemeBackground = {248, 250, 252, 255};
inline constexpr Rgba kCreamThemeBackground = {255, 253, 249, 255};
inline constexpr Rgba kDarkThemeBackground = {8, 12, 24, 255};

// One back-end window: its label, inner size, minimum size (0 x 0: none)
// and whether the user may resize it.
struct BackendWindowSpec {
    const char* label;
    int width;
    int height;
    int min_width;
    int min_height;
    bool resizable;
};
inline constexpr BackendWindowSpec kSettingsWindow = {"settings", 900, 700, 600, 400, true};
inline constexpr BackendWindowSpec kAboutWindow = {"about", 480, 700, 0, 0, false};
inline constexpr BackendWindowSpec kLicensesWindow = {"licenses", 640, 720, 480, 480, true};
inline constexpr std::string_view kBackendWindowPage = "index.html";

// From the setting `theme` (default "dark"), compared exactly: "light" and
// "cream" their colours, "system" the light colour when the desktop asks for
// light colours, anything else the dark colour.
Rgba theme_background_color();

// The window's configuration: page, title "Brimvale", hidden, undecorated,
// sizes from `spec`, no focus taken in the automated-run mode, background
// theme_background_color() read now.
page_context::WindowConfig new_backend_window(const BackendWindowSpec& spec, std::string_view page = kBackendWindowPage);

// Raise the window when it exists, else build it on a new thread.
void open_settings_window();
void open_about_window();
void open_licenses_window();

}  // namespace brimvale::desktop
