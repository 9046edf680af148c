#pragma once
// What the insertion code asks about windows: class, title, and whether a
// window is a terminal (Auto then pastes instead of typing).

#include "platform/window_system.hpp"
#include "text_insertion/insertion_types.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::text_insertion {

// Window classes treated as terminals, compared exactly (case-sensitive):
// the console classes of the other desktop this program also serves, then
// the WM_CLASS class names of terminal emulators on X11 that paste the
// clipboard with Ctrl+Shift+V. XTerm and URxvt are not listed: they paste the
// clipboard with no standard key, and they accept typed Unicode.
inline constexpr std::array<std::string_view, 12> kTerminalWindowClasses = {
    "ConsoleWindowClass", "CASCADIA_HOSTING_WINDOW_CLASS", "mintty", "VirtualConsoleClass",
    "Gnome-terminal", "gnome-terminal-server", "konsole", "Xfce4-terminal",
    "Tilix", "Alacritty", "kitty", "org.wezfurlong.wezterm",
};

bool is_terminal_class(std::string_view class_name);

// The window's class as `windows` reports it; nothing when the window cannot
// be read.
std::optional<std::string> get_window_class(platform::WindowSystem& windows, WindowId window);
// Titles are read as the other desktop's 512-unit buffer holds them: at most
// this many UTF-16 code units.
inline constexpr std::size_t kMaxWindowTitleUnits = 511;

// The window's title; "" for 0, a destroyed window or no title. Cut to
// kMaxWindowTitleUnits UTF-16 units, invalid UTF-8 replaced by U+FFFD.
std::string read_window_title(platform::WindowSystem& windows, WindowId window);

// `text` cut after `max_units` UTF-16 code units, each stray byte replaced by
// U+FFFD; a character of two units that does not fit whole leaves its first
// unit, an unpaired surrogate, which also becomes U+FFFD.
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);
// The window with the keyboard focus, or 0 (also when it cannot be read).
WindowId foreground_window(platform::WindowSystem& windows);

}  // namespace brimvale::text_insertion
