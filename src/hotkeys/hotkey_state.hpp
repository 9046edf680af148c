#pragma once
// The one place that says whether the global hotkeys act: the armed flag
// (cleared while the user paused them, disabled them in the settings, or a
// key capture runs) and the key-capture flag. The poller, the repeat
// shortcut, the IPC commands, the tray and the settings reaction all read and
// write these through the functions here; no other copy exists.

namespace brimvale::hotkeys {

// The hotkey-armed flag: false while push-to-talk is disabled, paused (the
// interface or the tray), or a key capture runs. True at process start.
bool hotkeys_armed();
void set_hotkeys_armed(bool armed);
// Stores `armed` and answers the previous value in one step.
bool exchange_hotkeys_armed(bool armed);
// `is_hotkeys_paused`: the armed flag is false. `toggle_hotkeys_paused` flips
// the flag atomically (a concurrent toggle from the tray is never lost) and
// answers the new paused state; the tray menu refresh is the caller's.
bool hotkeys_paused();
bool toggle_hotkeys_paused();

// The setting `hotkeys_enabled` changed to `enabled` while the program runs:
// false disarms the hotkeys, true arms them again. A value equal to the last
// one applied changes nothing, so a bulk reload that leaves the setting as it
// was does not undo a pause.
void apply_hotkeys_enabled_setting(bool enabled);

// KEY_CAPTURE_ACTIVE: a hotkey capture runs. `try_begin_key_capture` sets it
// only when it was clear (compare-and-swap) and answers whether it did.
bool key_capture_active();
bool try_begin_key_capture();
void set_key_capture_active(bool active);

// Tests only: armed, no capture, enabled.
void reset_hotkey_state_for_testing();

}  // namespace brimvale::hotkeys
