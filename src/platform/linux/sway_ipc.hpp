#pragma once
// sway's IPC socket ($SWAYSOCK): one request and its reply per connection,
// each bounded in time, so a compositor that never answers costs a caller
// at most the time-out. The messages are framed as sway frames them: the
// magic "i3-ipc", the payload's length and the message type (both 32-bit,
// native order), then the payload.

#include "platform/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// Places this program's own Xwayland windows through sway's IPC on a thread
// of its own, so a sway that is slow or never answers never holds the
// caller (the interface's thread). The latest place asked for a window wins;
// a window sway does not know yet (just mapped) is tried again for a while.
class SwayWindowPlacer {
public:
    explicit SwayWindowPlacer(std::string socket);
    SwayWindowPlacer(const SwayWindowPlacer&) = delete;
    SwayWindowPlacer& operator=(const SwayWindowPlacer&) = delete;
    // The thread is left to end with the process.
    ~SwayWindowPlacer() = default;
    void place(std::uint64_t xid, std::string label, std::int32_t x, std::int32_t y, bool keep_above);

private:
    struct Request {
        std::string label;
        std::int32_t x = 0, y = 0;
        bool keep_above = false;
    };
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::map<std::uint64_t, Request> pending;
    };
    static void run(std::string socket, std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace brimvale::platform::linux
