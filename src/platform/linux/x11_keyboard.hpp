#pragma once
// Key polling on X11: XQueryKeymap for the keys, the pointer's button state
// (XInput 2 when present, for the side buttons) for the mouse buttons. The
// wait for input listens to XInput 2's raw key and button events on the root
// window over a connection of its own, so a blocked wait never holds the
// shared one.

#include "platform/keyboard_state.hpp"
#include "platform/linux/x11_connection.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <memory>

namespace brimvale::platform::linux {

class X11KeyboardState : public KeyboardState {
public:
    explicit X11KeyboardState(std::shared_ptr<X11Connection> connection);
    ~X11KeyboardState() override;
    X11KeyboardState(const X11KeyboardState&) = delete;
    X11KeyboardState& operator=(const X11KeyboardState&) = delete;
    Result<KeySnapshot> snapshot() override { return read(true); }
    Result<KeySnapshot> snapshot_keys() override { return read(false); }
    // Unsupported without XInput 2.1 (older servers drop raw events under a
    // grab) or while the display cannot be reached; tried again after a while.
    // One caller at a time (the hotkey poller's thread).
    InputWait wait_for_input(std::chrono::milliseconds limit) override;
    void wake_waiter() override;

private:
    Result<KeySnapshot> read(bool with_buttons);
    bool open_watch();
    // Reads every queued event; true when one was a raw key or button event.
    bool drain_watch();

    std::shared_ptr<X11Connection> connection_;
    // Whether the display speaks XInput 2 and which pointer is ours, asked
    // once per display: the hotkey poll reads the buttons every few
    // milliseconds, and each question is a round trip to the X server. Only
    // touched while a session of connection_ is open.
    Display* xinput_display_ = nullptr;
    int xinput_pointer_ = -1;  // -1: no XInput 2 on that display

    // The input watch's own connection (nullptr: not open) and XInput's
    // major opcode on it, which its events carry.
    Display* watch_ = nullptr;
    int watch_opcode_ = 0;
    std::chrono::steady_clock::time_point watch_retry_at_{};
    // An eventfd that wake_waiter() makes readable.
    UniqueFd wake_;
};

}  // namespace brimvale::platform::linux
