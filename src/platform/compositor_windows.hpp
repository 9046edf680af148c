#pragma once
// Windows on a Wayland session: the Xwayland windows through the X11 window
// system (their ids, class, title and process as on X11), the native Wayland
// windows through what the compositor tells of its toplevels (application id
// and title, activated and full-screen). A native window's id carries
// kWaylandWindowFlag, which no X11 id (29 bits) has, so both kinds share
// one WindowId space and the target rules treat them alike.

#include "platform/window_system.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

// Below 2^53, so a page's number holds it exactly.
inline constexpr WindowId kWaylandWindowFlag = WindowId{1} << 40;

inline WindowId wayland_window_id(std::uint32_t serial) { return kWaylandWindowFlag | serial; }
inline bool is_wayland_window(WindowId window) { return (window & kWaylandWindowFlag) != 0; }
inline std::uint32_t wayland_serial(WindowId window) { return static_cast<std::uint32_t>(window & 0xFFFFFFFFu); }

// One toplevel as the compositor describes it. Xwayland's windows are
// toplevels too; the compositor's list does not say which they are.
struct Toplevel {
    std::uint32_t serial = 0;  // ours, unique for the run: never reused
    std::string app_id;
    std::string title;
    bool activated = false;
    bool fullscreen = false;
    bool minimized = false;
    // The output it is on, in desktop pixels (nothing: not told).
    std::optional<WindowPlacement> output;
    friend bool operator==(const Toplevel&, const Toplevel&) = default;
};

// What the compositor tells of its toplevels.
class ToplevelSource {
public:
    virtual ~ToplevelSource() = default;
    // Whether the compositor tells (connected, and it offers the list). Never
    // blocks.
    virtual bool tells() = 0;
    // The toplevels as last told; empty when it does not tell.
    virtual std::vector<Toplevel> toplevels() = 0;
    // Counts every change of the list; a wait compares it.
    virtual std::uint64_t generation() = 0;
    // Asks the compositor to activate (focus) the toplevel.
    virtual Result<void> activate(std::uint32_t serial) = 0;
    // The process that owns the toplevel, where a second source (the
    // compositor's IPC) tells; nothing otherwise. May take a round trip.
    virtual std::optional<std::uint32_t> pid_of(const Toplevel& toplevel) { (void)toplevel; return std::nullopt; }
    // Blocks until generation() passes `seen` or `limit` has passed; false
    // when it timed out or the source does not tell.
    virtual bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) = 0;
    // What tells, for the log ("the compositor's toplevel list").
    virtual std::string describe() { return "the compositor's toplevel list"; }
};

// The native window whose toplevel `toplevels` shows activated, when the X11
// side names no focused window (with an Xwayland window focused the X11 side
// names it, with its exact id); 0 when none is activated.
WindowId choose_foreground(WindowId x11_foreground, const std::vector<Toplevel>& toplevels);

// What a toplevel tells as a window: its application id is its class (and
// instance), as the terminal list and the profiles compare them.
WindowInfo toplevel_info(const Toplevel& toplevel);

// Whether the toplevel is the compositor's view of an Xwayland window
// already listed by the X11 side (same title, class or instance equal to the
// application id, without regard to case).
bool toplevel_is_x11_window(const Toplevel& toplevel, const std::vector<WindowInfo>& x11_windows);

class CompositorWindowSystem : public WindowSystem {
public:
    CompositorWindowSystem(std::shared_ptr<WindowSystem> x11, std::shared_ptr<ToplevelSource> toplevels)
        : x11_(std::move(x11)), toplevels_(std::move(toplevels)) {}
    Result<WindowId> foreground() override;
    Result<WindowInfo> window_info(WindowId window) override;
    Result<std::vector<WindowInfo>> list_windows() override;
    // A native window: shown unless minimised; where the compositor tells
    // neither its place nor size, a full-screen one covers its output and any
    // other has no place that can be known (fails).
    Result<WindowPlacement> window_placement(WindowId window) override;
    Result<void> focus(WindowId window) override;
    // Ends at a change of either side. The X11 side is waited on in slices
    // while the compositor tells, so a toplevel change ends the wait within
    // one slice.
    ChangeWait wait_for_change(const std::vector<WindowId>& watched, std::chrono::milliseconds limit) override;
    bool tells_focused_window() override;

private:
    std::optional<Toplevel> find(WindowId window);
    std::optional<std::uint32_t> pid_of(const Toplevel& toplevel);

    std::shared_ptr<WindowSystem> x11_;
    std::shared_ptr<ToplevelSource> toplevels_;
    std::mutex lock_;
    std::once_flag source_logged_;
    std::uint64_t seen_generation_ = 0;
    // The processes of native windows already asked for (a window's process
    // never changes).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pids_;
};

}  // namespace brimvale::platform
