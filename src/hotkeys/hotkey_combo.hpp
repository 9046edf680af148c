#pragma once
// The push-to-talk and cancel hotkeys: the combination type, its text form
// ("ctrl+alt", "ctrl+shift+x"), its packed 16-bit form, and the two setters
// that validate a new combination against the other one before storing it.
//
// RECORDING_HOTKEY and CANCEL_HOTKEY are single atomic words so that the
// polling thread, which re-reads them every poll, never sees half of a
// combination while the UI thread replaces it.
// Log target `brimvale_lib::hotkeys`.

#include "hotkeys/hotkey_state.hpp"

#include <tl/expected.hpp>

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

// Exact refusal texts of the setters (the interface shows them).
inline constexpr std::string_view kNeedsModifierError =
    "Hotkey must contain at least one modifier (Ctrl, Alt, Shift, Win, or CapsLock)";
inline constexpr std::string_view kRecordingOverlapsCancelError =
    "Recording hotkey must not overlap the cancel hotkey (one being a subset of the other)";
inline constexpr std::string_view kCancelNeedsKeyError =
    "Cancel hotkey must include a regular key (letter, digit or F-key), not only modifiers";
inline constexpr std::string_view kCancelOverlapsRecordingError =
    "Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)";

// Sets the push-to-talk hotkey from its text and arms it. The empty text only
// disarms it (the stored combination stays). A refusal (no modifier, or an
// overlap with a set cancel hotkey) changes nothing. Called by the
// `update_recording_hotkey` command and the start-up hook.
tl::expected<void, std::string> set_recording_hotkey(std::string_view text);

// Sets the cancel hotkey from its text; the empty (or blank) text removes it.
// It needs a key but no modifier, and must not overlap the stored recording
// combination, even while push-to-talk is disarmed. A refusal changes nothing.
tl::expected<void, std::string> set_cancel_hotkey(std::string_view text);

// The packed words as stored now. Process start: recording Ctrl+Alt (0x0003),
// cancel 0 (none).
std::uint16_t recording_hotkey_word();
std::uint16_t cancel_hotkey_word();

// Tests only: process-start values of both words, the armed and capture
// flags.
void reset_hotkeys_for_testing();

}  // namespace brimvale::hotkeys
