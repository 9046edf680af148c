#pragma once
// Hotkey capture for the settings screen: a short-lived thread watches the
// physical keys, reports what is held so far (`hotkey-capture-progress`) and,
// when everything is let go, the whole combination (`hotkey-capture-result`).
// Escape or `cancel_key_capture` cancels. Push-to-talk stays disarmed for the
// whole capture so recording a hotkey does not start a dictation.
// Log target `brimvale_lib::hotkeys::key_capture`.

#include "app/events.hpp"
#include "hotkeys/hotkey_clock.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/keyboard_state.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brimvale::hotkeys {

inline constexpr std::string_view kKeyCaptureAlreadyActive = "Key capture already active";

struct KeyCaptureEnvironment {
    HotkeyClock* clock = nullptr;                        // nullptr: system clock
    std::shared_ptr<platform::KeyboardState> keyboard;   // nullptr: current platform's
};

// The names without repeats: the modifiers first in the order Ctrl, Alt,
// Shift, Win, CapsLock, then the other names in the order they came.
std::vector<std::string> order_key_names(const std::vector<std::string>& names);

// The capture thread's body, on the capture flag of `hotkeys`, reporting to
// `events`. `saved_armed` is the hotkey-armed value from before the capture;
// it is put back in `hotkeys` when the capture finishes, and the capture flag
// is cleared.
void key_capture_thread(HotkeyState& hotkeys, bool saved_armed, Events& events, KeyCaptureEnvironment env);

// The `start_key_capture` command: refuses with kKeyCaptureAlreadyActive while
// a capture of `hotkeys` runs; otherwise sets its capture flag, disarms
// push-to-talk (keeping the old armed value for the thread) and starts the
// capture thread detached, reporting to `events`. REQUIRES: `hotkeys` and
// `events` outlive the capture thread.
tl::expected<void, std::string> start_key_capture(HotkeyState& hotkeys, Events& events,
                                                  KeyCaptureEnvironment env = {});

// The `cancel_key_capture` command: a running capture of `hotkeys` finishes
// as cancelled.
void cancel_key_capture(HotkeyState& hotkeys);

}  // namespace brimvale::hotkeys
