#pragma once
// The compositor's toplevel list (zwlr_foreign_toplevel_manager_v1: sway and
// the other wlroots compositors; Hyprland's windows come from its IPC
// instead, hyprland_toplevels.hpp), read on a thread of its own
// over a Wayland connection of its own: woken only by the compositor, never
// blocking a caller. A connection that dies (the compositor restarted)
// forgets every toplevel, says so in the log, and is opened again after a
// while. On sway, its IPC tells the process of a native window.

#include "platform/compositor_windows.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brimvale::platform::linux {

class WaylandToplevels : public ToplevelSource {
public:
    // Connects and waits at most `first_answer` for the compositor's first
    // list; a compositor that does not answer by then is logged, and the
    // list fills in whenever it does.
    explicit WaylandToplevels(std::optional<std::string> sway_socket,
                              std::chrono::milliseconds first_answer = std::chrono::seconds(2));
    ~WaylandToplevels() override;
    WaylandToplevels(const WaylandToplevels&) = delete;
    WaylandToplevels& operator=(const WaylandToplevels&) = delete;

    bool tells() override;
    std::vector<Toplevel> toplevels() override;
    std::uint64_t generation() override;
    Result<void> activate(std::uint32_t serial) override;
    std::optional<std::uint32_t> pid_of(const Toplevel& toplevel) override;
    bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) override;

    struct State;

private:
    void run();

    std::optional<std::string> sway_socket_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The process of the native (not Xwayland) window in sway's tree (the
// reply to GET_TREE) whose application id and title are the toplevel's;
// nothing when none or several processes match.
std::optional<std::uint32_t> sway_tree_pid(std::string_view tree_json, const Toplevel& toplevel);

}  // namespace brimvale::platform::linux
