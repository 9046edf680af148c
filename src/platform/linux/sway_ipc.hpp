#pragma once
// sway's IPC socket ($SWAYSOCK): one request and its reply per connection,
// each bounded in time, so a compositor that never answers costs a caller
// at most the time-out. The messages are framed as sway frames them: the
// magic "i3-ipc", the payload's length and the message type (both 32-bit,
// native order), then the payload.

#include "platform/linux/compositor_placer.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform::linux {

enum class SwayMessage : std::uint32_t { RunCommand = 0, GetTree = 4 };

// How long a request to sway may take before it is given up.
inline constexpr auto kSwayIpcTimeout = std::chrono::seconds(2);

// The socket of the sway session this program runs in (SWAYSOCK); nothing
// elsewhere.
std::optional<std::string> sway_socket_from_environment();

// Sends one message and answers the reply's payload. Fails with the reason
// when the socket cannot be reached, the reply is not sway's, the
// connection closes early or `timeout` passes first.
Result<std::string> sway_request(const std::string& socket, SwayMessage type, std::string_view payload,
                                 std::chrono::milliseconds timeout = kSwayIpcTimeout);

// Runs sway commands; fails with sway's own error text when one of them
// did not succeed.
Result<void> sway_run(const std::string& socket, std::string_view commands,
                      std::chrono::milliseconds timeout = kSwayIpcTimeout);

// The sway commands that put the X11 window `xid` (one of ours, on
// Xwayland) at x, y in the layout's coordinates, floating, and when
// `keep_above` on every workspace: sway ignores the places X11 windows ask
// for and centres floating ones.
std::string sway_place_commands(std::uint64_t xid, std::int32_t x, std::int32_t y, bool keep_above);

}  // namespace brimvale::platform::linux

namespace brimvale::platform::linux {

// Through sway's IPC: floating, moved, sticky when kept above.
std::unique_ptr<CompositorWindowPlacer> make_sway_window_placer(std::string socket);

}  // namespace brimvale::platform::linux
