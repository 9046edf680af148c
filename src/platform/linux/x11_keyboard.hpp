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
    Result<KeySnapshot> snapshot() override;

private:
    std::shared_ptr<X11Connection> connection_;
};

}  // namespace brimvale::platform::linux
