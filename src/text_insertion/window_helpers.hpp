#pragma once
// What the insertion code asks about windows: class, title, and whether a
// window is a terminal (Auto then pastes instead of typing).

#include "platform/window_system.hpp"
#include "text_insertion/insertion_types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::text_insertion {

// How a terminal takes a paste. Terminals turn Ctrl+V into a control
// character, so a paste needs the key their program binds to it.
enum class TerminalPaste : std::uint8_t {
    None,                // not a terminal: Ctrl+V pastes the clipboard
    CtrlShiftV,          // VTE, Qt and most newer terminals: Ctrl+Shift+V pastes the clipboard
    PrimaryShiftInsert,  // xterm and the rxvt family: Shift+Insert pastes the PRIMARY selection
};

// Window classes (or WM_CLASS instance names) of terminals, compared without
// regard to case: the console classes of the other desktop this program also
// serves, the terminal emulators on X11, then the application ids of the
// native Wayland terminals that differ from their X11 class (foot, kitty,
// Alacritty and WezTerm use the same name on both).
inline constexpr std::array<std::string_view, 36> kCtrlShiftVTerminals = {
    "ConsoleWindowClass", "CASCADIA_HOSTING_WINDOW_CLASS", "mintty", "VirtualConsoleClass",
    "Gnome-terminal", "gnome-terminal-server", "konsole", "Xfce4-terminal", "Lxterminal", "Mate-terminal",
    "qterminal", "Terminator", "Tilix", "Guake", "Tilda", "cool-retro-term", "Alacritty", "kitty",
    "org.wezfurlong.wezterm", "wezterm", "foot", "footclient", "Roxterm", "Sakura", "Terminology",
    "Deepin-terminal", "Kgx",
    "org.gnome.Console", "org.gnome.Terminal", "org.gnome.Ptyxis", "org.kde.konsole", "org.kde.yakuake",
    "com.gexperts.Tilix", "io.elementary.terminal", "com.raggesilver.BlackBox", "com.mitchellh.ghostty",
};
// These paste the clipboard on no standard key (xterm, rxvt, Eterm) or take
// the PRIMARY selection on Shift+Insert as well (st): the text goes on both.
inline constexpr std::array<std::string_view, 8> kPrimaryShiftInsertTerminals = {
    "XTerm", "UXTerm", "URxvt", "Rxvt", "urxvt", "st-256color", "st", "Eterm",
};

// The terminal kind of a window with this WM_CLASS class (and instance) name.
TerminalPaste terminal_paste_of(std::string_view class_name, std::string_view instance_name = {});
bool is_terminal_class(std::string_view class_name);
// The terminal kind of `window`; None when it cannot be read.
TerminalPaste terminal_paste_of_window(platform::WindowSystem& windows, WindowId window);
// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
std::string_view paste_keys_name(TerminalPaste paste);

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
