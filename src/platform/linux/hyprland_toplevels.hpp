#pragma once
// The windows of a Hyprland session through its IPC: the list ("j/clients",
// "j/activewindow", "j/monitors") read again after each event of the event
// socket that changes it, on a thread of its own, so no caller waits on
// Hyprland but for a focus request. The event socket closing (Hyprland
// restarted) forgets every window, is logged once, and is opened again
// after a while.

#include "platform/compositor_windows.hpp"
#include "platform/linux/hyprland_ipc.hpp"

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace brimvale::platform::linux {

// Our serials for Hyprland's addresses: each address keeps its serial while
// it is listed, and a serial is never given twice.
struct HyprlandSerials {
    std::map<std::string, std::uint32_t> by_address;
    std::uint32_t next = 1;
};

// The toplevels the lists describe (activated: the active window's address;
// full-screen ones with their monitor's area). Addresses no longer listed
// leave `serials`.
std::vector<Toplevel> hyprland_toplevels(const std::vector<HyprlandClient>& clients, std::string_view active_address,
                                         const std::vector<HyprlandMonitor>& monitors, HyprlandSerials& serials);

class HyprlandToplevels : public ToplevelSource {
public:
    // `dir` holds the sockets. Waits at most `first_answer` for the first
    // list.
    explicit HyprlandToplevels(std::string dir, std::chrono::milliseconds first_answer = std::chrono::seconds(2),
                               std::chrono::milliseconds reconnect_after = std::chrono::seconds(5));
    ~HyprlandToplevels() override;
    HyprlandToplevels(const HyprlandToplevels&) = delete;
    HyprlandToplevels& operator=(const HyprlandToplevels&) = delete;

    bool tells() override;
    std::vector<Toplevel> toplevels() override;
    std::uint64_t generation() override;
    // focuswindow through the request socket (one round trip, bounded).
    Result<void> activate(std::uint32_t serial) override;
    // As "j/clients" told it with the list.
    std::optional<std::uint32_t> pid_of(const Toplevel& toplevel) override;
    bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) override;
    std::string describe() override;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace brimvale::platform::linux
