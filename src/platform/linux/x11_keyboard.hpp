#pragma once
// Key polling on X11: XQueryKeymap for the keys, the pointer's button state
// (XInput 2 when present, for the side buttons) for the mouse buttons.

#include "platform/keyboard_state.hpp"
#include "platform/linux/x11_connection.hpp"

#include <memory>

namespace brimvale::platform::linux {

class X11KeyboardState : public KeyboardState {
public:
    explicit X11KeyboardState(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    Result<KeySnapshot> snapshot() override { return read(true); }
    Result<KeySnapshot> snapshot_keys() override { return read(false); }

private:
    Result<KeySnapshot> read(bool with_buttons);

    std::shared_ptr<X11Connection> connection_;
    // Whether the display speaks XInput 2 and which pointer is ours, asked
    // once per display: the hotkey poll reads the buttons every few
    // milliseconds, and each question is a round trip to the X server. Only
    // touched while a session of connection_ is open.
    Display* xinput_display_ = nullptr;
    int xinput_pointer_ = -1;  // -1: no XInput 2 on that display
};

}  // namespace brimvale::platform::linux
