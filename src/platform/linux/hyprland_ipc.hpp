#pragma once
// Hyprland's IPC: a request socket (.socket.sock) that takes one request a
// connection ("j/clients", "dispatch focuswindow address:0x…") and answers
// until it closes the connection, and an event socket (.socket2.sock) that
// writes one "EVENT>>DATA" line per change. Both live in
// $XDG_RUNTIME_DIR/hypr/<signature>/ (older versions: /tmp/hypr/<signature>/).
// Hyprland answers requests on its own main loop, so every request here is
// bounded in time and the connection closed at once.

#include "platform/compositor_windows.hpp"
#include "platform/linux/compositor_placer.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::linux {

inline constexpr auto kHyprlandIpcTimeout = std::chrono::seconds(2);

// The folder of this session's Hyprland sockets: the one of
// HYPRLAND_INSTANCE_SIGNATURE under $XDG_RUNTIME_DIR/hypr, else under
// /tmp/hypr, whichever holds the request socket; nothing outside Hyprland.
std::optional<std::string> hyprland_socket_dir_from_environment();

// hyprland_socket_dir_from_environment(), where Hyprland answers a request
// there within `bound`; nothing otherwise (logged).
std::optional<std::string> answering_hyprland_socket_dir(std::chrono::milliseconds bound = std::chrono::seconds(1));

// Sends one request to the request socket in `dir` and answers everything
// Hyprland wrote back before closing. Fails with the reason when the socket
// cannot be reached or `timeout` passes first.
Result<std::string> hyprland_request(const std::string& dir, std::string_view request,
                                     std::chrono::milliseconds timeout = kHyprlandIpcTimeout);

// Runs one dispatcher ("focuswindow address:0x1"); fails with Hyprland's own
// answer when it is not "ok".
Result<void> hyprland_dispatch(const std::string& dir, std::string_view dispatcher,
                               std::chrono::milliseconds timeout = kHyprlandIpcTimeout);

// One window as "j/clients" describes it.
struct HyprlandClient {
    std::string address;  // "0x55d0c7a4d9b0", as the selectors take it
    std::string class_name;
    std::string title;
    std::optional<std::uint32_t> pid;
    bool xwayland = false;
    bool fullscreen = false;  // older versions say true/false, newer a mode (0: none)
    bool floating = false;
    bool pinned = false;
    bool shown = true;  // mapped and not hidden (a group's tab behind another)
    std::optional<int> monitor;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const HyprlandClient&, const HyprlandClient&) = default;
};

// One output as "j/monitors" describes it, in layout pixels.
struct HyprlandMonitor {
    int id = 0;
    WindowPlacement area;
};

// The reply to "j/clients": every entry with an address; fails on a reply
// that is no JSON array.
Result<std::vector<HyprlandClient>> parse_hyprland_clients(std::string_view json);
// The reply to "j/activewindow": the window's address; an empty one ("{}")
// when nothing has the focus; fails on anything else.
Result<std::string> parse_hyprland_active_address(std::string_view json);
// The reply to "j/monitors"; fails on a reply that is no JSON array.
Result<std::vector<HyprlandMonitor>> parse_hyprland_monitors(std::string_view json);

// One line of the event socket: its name and data ("closewindow",
// "55d0c7a4d9b0"); nothing for a line without ">>".
struct HyprlandEvent {
    std::string name;
    std::string data;
};
std::optional<HyprlandEvent> parse_hyprland_event(std::string_view line);
// Whether the event changes what the window list tells (windows opened,
// closed, retitled, focused, made full-screen, moved; outputs).
bool hyprland_event_changes_windows(std::string_view name);

// Event data names a window without "0x"; the lists with it.
std::string hyprland_address(std::string_view event_address);

// The dispatchers that put `client` (one of ours, on Xwayland) at x, y,
// floating, and when `keep_above` pinned to every workspace (pin toggles,
// so only an unpinned one is pinned).
std::vector<std::string> hyprland_place_dispatchers(const HyprlandClient& client, std::int32_t x, std::int32_t y,
                                                    bool keep_above);

// Our own Xwayland window among `clients`: the process `pid`, the title, and
// where several share both, the size. Nothing when none or several match.
std::optional<HyprlandClient> find_own_hyprland_window(const std::vector<HyprlandClient>& clients, std::uint32_t pid,
                                                       std::string_view title, std::int32_t width,
                                                       std::int32_t height);

// Through Hyprland's IPC: our window found in "j/clients" by this
// process, its title and size, then floating, moved, pinned when kept
// above.
std::unique_ptr<CompositorWindowPlacer> make_hyprland_window_placer(std::string dir);

}  // namespace brimvale::platform::linux
