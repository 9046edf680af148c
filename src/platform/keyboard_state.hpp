#pragma once
// Polling of the physical keyboard and mouse buttons, as a hotkey poller needs
// it: what the hardware holds down now, not what the focused window was told.

#include "platform/keys.hpp"
#include "platform/result.hpp"

#include <chrono>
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

    // How a wait for input ended.
    enum class InputWait {
        Input,        // a key or mouse button went down or up somewhere
        TimedOut,     // nothing happened within the limit
        Unsupported,  // this keyboard cannot tell: the caller polls instead
        Woken,        // wake_waiter() ended it
    };

    // Blocks until a key or mouse button goes down or up anywhere on the
    // desktop (whichever window has the focus, grabs included), or until
    // `limit` has passed. Lets an idle poller sleep until there is something
    // to read instead of reading on a timer. Input since the last snapshot
    // ends the wait at once, so a press between a read and the wait is not
    // lost; input already read may wake it too. Returns at once with
    // Unsupported where no such notice exists.
    virtual InputWait wait_for_input(std::chrono::milliseconds limit) {
        (void)limit;
        return InputWait::Unsupported;
    }

    // Ends the wait running now, or else the next one, at once with Woken:
    // for a change the waiter must see that is no key (a recording begun by
    // the desktop's portal, the stop asked). Safe from any thread. Nothing
    // where waits are Unsupported, which return at once anyway.
    virtual void wake_waiter() {}

    // Whether `key` (a key word) is down now. Fails for a word that names no key.
    Result<bool> is_down(std::string_view key) {
        if (!is_key_word(key)) return fail("unknown key: " + std::string(key));
        auto snap = snapshot();
        if (!snap) return fail(snap.error());
        return snap->is_down(key);
    }
};

}  // namespace brimvale::platform
