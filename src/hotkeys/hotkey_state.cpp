#include "hotkeys/hotkey_state.hpp"

#include <atomic>

namespace brimvale::hotkeys {
namespace {

std::atomic<bool> HOTKEY_ARMED{true};
std::atomic<bool> KEY_CAPTURE_ACTIVE{false};
// The last `hotkeys_enabled` value applied while running (start: enabled).
std::atomic<bool> LAST_ENABLED_SETTING{true};

}  // namespace

bool hotkeys_armed() { return HOTKEY_ARMED.load(); }
void set_hotkeys_armed(bool armed) { HOTKEY_ARMED.store(armed); }
bool exchange_hotkeys_armed(bool armed) { return HOTKEY_ARMED.exchange(armed); }
bool hotkeys_paused() { return !HOTKEY_ARMED.load(); }

bool toggle_hotkeys_paused() {
    bool was_armed = HOTKEY_ARMED.load();
    while (!HOTKEY_ARMED.compare_exchange_weak(was_armed, !was_armed)) {
    }
    return was_armed;  // now paused exactly when it was armed before
}

void apply_hotkeys_enabled_setting(bool enabled) {
    if (LAST_ENABLED_SETTING.exchange(enabled) == enabled) return;
    HOTKEY_ARMED.store(enabled);
}

bool key_capture_active() { return KEY_CAPTURE_ACTIVE.load(); }
bool try_begin_key_capture() {
    bool expected = false;
    return KEY_CAPTURE_ACTIVE.compare_exchange_strong(expected, true);
}
void set_key_capture_active(bool active) { KEY_CAPTURE_ACTIVE.store(active); }

void reset_hotkey_state_for_testing() {
    HOTKEY_ARMED.store(true);
    KEY_CAPTURE_ACTIVE.store(false);
    LAST_ENABLED_SETTING.store(true);
}

}  // namespace brimvale::hotkeys
