#pragma once
// Windows on X11 through the EWMH properties the window manager keeps:
// _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST, _NET_WM_NAME, _NET_WM_PID,
// _NET_WM_STATE, and WM_CLASS. Without a window manager the focus comes from
// the core protocol and the window list is empty.

#include "platform/linux/x11_connection.hpp"
#include "platform/window_system.hpp"

#include <memory>

namespace brimvale::platform::linux {

class EwmhWindowSystem : public WindowSystem {
public:
    explicit EwmhWindowSystem(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    Result<WindowId> foreground() override;
    Result<WindowInfo> window_info(WindowId window) override;
    Result<std::vector<WindowInfo>> list_windows() override;
    // The client area from the core protocol, shown when viewable and not
    // _NET_WM_STATE_HIDDEN, framed when _NET_FRAME_EXTENTS has a non-zero side.
    Result<WindowPlacement> window_placement(WindowId window) override;
    // Sends the _NET_ACTIVE_WINDOW request (as a pager, which window managers
    // let through their focus-stealing prevention); without a window manager,
    // raises the window and sets the input focus directly.
    Result<void> focus(WindowId window) override;

private:
    std::shared_ptr<X11Connection> connection_;
};

}  // namespace brimvale::platform::linux
