#pragma once
// The push-to-talk and cancel hotkeys' combination type, its text form
// ("ctrl+alt", "ctrl+shift+x"), its packed 16-bit form, the overlap rule and
// the refusal texts. The combinations in use are stored, as packed words, in
// the HotkeyState (hotkey_state.hpp), whose setters apply these rules.

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::hotkeys {

// Virtual-key codes of the non-modifier keys a combination can name.
inline constexpr std::uint8_t kVkMiddleMouse = 0x04;
inline constexpr std::uint8_t kVkMouse4 = 0x05;
inline constexpr std::uint8_t kVkMouse5 = 0x06;
inline constexpr std::uint8_t kVkTab = 0x09;
inline constexpr std::uint8_t kVkEnter = 0x0D;
inline constexpr std::uint8_t kVkSpace = 0x20;
inline constexpr std::uint8_t kVkF1 = 0x70;

struct HotkeyCombo {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool capslock = false;  // the physical CapsLock key used as a modifier
    bool win = false;       // the Super key on Linux
    std::uint8_t key = 0;   // virtual-key code of the one non-modifier key; 0 = none

    bool has_modifier() const { return ctrl || alt || shift || capslock || win; }
    friend bool operator==(const HotkeyCombo&, const HotkeyCombo&) = default;
};

// Packed word: bit 0 ctrl, 1 alt, 2 shift, 3 capslock, 4 win, bits 5..12 key;
// bits 13..15 stay 0.
std::uint16_t pack_hotkey(const HotkeyCombo& combo);
HotkeyCombo unpack_hotkey(std::uint16_t packed);

// Parses "Ctrl + Alt", "ctrl+shift+x", "middlemouse+ctrl" (case and spaces
// around the pieces do not matter). Never fails: unknown words are skipped,
// and the first piece that names a key (tab, enter, space, f1..f12,
// middlemouse, mouse4, mouse5, one letter, one digit) becomes the key.
HotkeyCombo parse_hotkey_combo(std::string_view text);

// True when every modifier of `a` is in `b` and, when `a` has a key, `b` has
// the same key.
bool is_sub_combo(const HotkeyCombo& a, const HotkeyCombo& b);

// `text` without the ASCII white space at either end.
std::string trim_hotkey_text(std::string_view text);

// Exact refusal texts of HotkeyState's setters (the interface shows them).
inline constexpr std::string_view kNeedsModifierError =
    "Hotkey must contain at least one modifier (Ctrl, Alt, Shift, Win, or CapsLock)";
inline constexpr std::string_view kRecordingOverlapsCancelError =
    "Recording hotkey must not overlap the cancel hotkey (one being a subset of the other)";
inline constexpr std::string_view kCancelNeedsKeyError =
    "Cancel hotkey must include a regular key (letter, digit or F-key), not only modifiers";
inline constexpr std::string_view kCancelOverlapsRecordingError =
    "Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)";

}  // namespace brimvale::hotkeys
