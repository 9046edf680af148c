#pragma once
// Polling of the physical keyboard and mouse buttons, as a hotkey poller needs
// it: what the hardware holds down now, not what the focused window was told.

#include "platform/keys.hpp"
#include "platform/result.hpp"

#include <string_view>

namespace brimvale::platform {

class KeyboardState {
public:
    virtual ~KeyboardState() = default;

    // One poll of every physical key (keys.hpp). A held CapsLock reads down
    // whatever its lock state. Cheap enough to call every few milliseconds.
    // Fails when the keyboard cannot be read (no display); an error on one poll
    // says nothing about the next.
    virtual Result<KeySnapshot> snapshot() = 0;

    // The same poll without the mouse buttons, which read up: for a caller
    // whose keys are all on the keyboard. Where the buttons cost a query of
    // their own (a second round trip to the X server) this one skips it.
    virtual Result<KeySnapshot> snapshot_keys() { return snapshot(); }

    // Whether `key` (a key word) is down now. Fails for a word that names no key.
    Result<bool> is_down(std::string_view key) {
        if (!is_key_word(key)) return fail("unknown key: " + std::string(key));
        auto snap = snapshot();
        if (!snap) return fail(snap.error());
        return snap->is_down(key);
    }
};

}  // namespace brimvale::platform
