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

// One key of a chord pressed on the user's own keymap: its evdev code, the
// modifiers (xkb's depressed mask) it sets while held, and the layout
// (group) on which it gives its keysym.
struct ChordKey {
    std::uint32_t key = 0;
    std::uint32_t modifiers = 0;
    std::uint32_t layout = 0;
};

// The keys of `keysyms` on `keymap` (an xkb text keymap), each the lowest
// key that gives it on a layout's first level, the first layout first (a
// Latin letter of a chord is found on the user's second layout when the
// first has none). Fails when the keymap does not compile or a keysym is on
// no such key.
Result<std::vector<ChordKey>> chord_keys(std::string_view keymap, const std::vector<std::uint32_t>& keysyms);

// Whether an xkb text keymap is a whole keyboard's layout: it compiles and
// has the keys every layout has (Shift, Control, Return, BackSpace, Insert).
// The seat reports the keymap of the keyboard last used, which may be
// another program's virtual keyboard holding only the keys it typed; the
// X11 paths through Xwayland need a whole one (Shift+Insert).
bool keymap_is_whole_layout(std::string_view text);

// The keymap of the names in the environment (XKB_DEFAULT_LAYOUT and the
// others; the system's defaults else), as text.
Result<std::string> default_keymap_text();

}  // namespace brimvale::platform::linux
