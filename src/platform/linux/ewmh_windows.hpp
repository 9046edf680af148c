#pragma once
// Windows on X11 through the EWMH properties the window manager keeps:
// _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST, _NET_WM_NAME, _NET_WM_PID,
// _NET_WM_STATE, and WM_CLASS. Without a window manager the focus comes from
// the core protocol and the window list is empty. The wait for a change
// listens, over a connection of its own, to property changes on the root
// window (_NET_ACTIVE_WINDOW) and to the structure and state of the watched
// windows, so a blocked wait never holds the shared connection.

#include "platform/linux/x11_connection.hpp"
#include "platform/window_system.hpp"

#include <chrono>
#include <memory>
#include <set>

namespace brimvale::platform::linux {

class EwmhWindowSystem : public WindowSystem {
public:
    explicit EwmhWindowSystem(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    ~EwmhWindowSystem() override;
    EwmhWindowSystem(const EwmhWindowSystem&) = delete;
    EwmhWindowSystem& operator=(const EwmhWindowSystem&) = delete;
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
    // Unsupported without a window manager (the focus then moves without a
    // notice on the root window) or while the display cannot be reached;
    // tried again after a while.
    ChangeWait wait_for_change(const std::vector<WindowId>& watched, std::chrono::milliseconds limit) override;

private:
    bool open_watch();
    // Listens to exactly the windows of `watched`; true when one was not
    // listened to before.
    bool watch_only(const std::vector<WindowId>& watched);
    // Reads every queued event; true when one says something changed.
    bool drain_watch();
    void close_watch();

    std::shared_ptr<X11Connection> connection_;

    // The change watch's own connection (nullptr: not open), the atoms whose
    // changes count and the windows listened to.
    Display* watch_ = nullptr;
    unsigned long active_atom_ = 0, state_atom_ = 0, extents_atom_ = 0, wm_state_atom_ = 0;
    std::set<WindowId> selected_;
    std::chrono::steady_clock::time_point watch_retry_at_{};
};

}  // namespace brimvale::platform::linux
