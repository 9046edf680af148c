#pragma once
// Keymaps for typing text through a Wayland virtual keyboard: the user's
// layout with the text's characters put on its spare keys (keys the layout
// names but gives no symbols, the lowest keycodes first), each on the first
// level, so every character is one key with no modifier whatever the layout. The keys the layout types
// are left as they are, so a window that reads the keymap while it is in use
// (Xwayland's X11 clients, a Shift+Insert paste) still finds them.

#include "platform/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::linux {

struct TypingKeymap {
    // The keymap (xkb text format), ready to upload.
    std::string text;
    // The evdev key code (xkb keycode - 8) that types each keysym.
    std::map<std::uint32_t, std::uint32_t> keys;
};

// The keysym that types one code point: line feed and carriage return are
// Return, tab is Tab; 0 where there is none.
std::uint32_t typing_keysym(char32_t cp);

// `base` (an xkb text keymap) with as many of `keysyms` as it has spare keys
// for, taken in order; the rest are left out of `keys`. Fails when `base`
// does not compile or has no spare key.
Result<TypingKeymap> typing_keymap(std::string_view base, const std::vector<std::uint32_t>& keysyms);

// The keymap of the names in the environment (XKB_DEFAULT_LAYOUT and the
// others; the system's defaults else), as text.
Result<std::string> default_keymap_text();

}  // namespace brimvale::platform::linux
