#pragma once
// The loopback test bridge: lets a normal browser (Playwright driving
// Chromium) and test clients reach the real back end over HTTP on 127.0.0.1.
// Opened only in automated runs that ask for it.
//
// Every request must carry `Authorization: Bearer <token>`, with the random
// token of this start; anything else is answered 401. Routes:
//   POST /invoke      {"cmd", "args", "window"?} -> {"ok": true, "value"} |
//                     {"ok": false, "error", "code", "reason"?} (the shape
//                     of invoke_error_fields; 400 for a malformed body, 504
//                     when the command does not answer within
//                     kBridgeInvokeTimeout, 503 while stopping). "window" is
//                     the calling page's window label: the shell commands
//                     are granted by it, and without it none is.
//   POST /emit        {"event", "payload", "target"?, "window"?} as if a page
//                     emitted it -> {"ok": true, "value": null}
//   GET  /events      Server-Sent Events: `data: {"event", "payload"}` per
//                     event, `: keep-alive` comments in between. With
//                     ?window=<label> the stream stands for that window and
//                     hears events sent to other windows no more; without it
//                     (a test stream) it hears every event.
//   GET  /sim/state   the simulation's state (404 without a simulation), with
//                     "dialogs" added when the shell is the simulated one
//   POST /sim/<action> body passed to the simulation -> {"ok", "value"|"error"}
//                     (400 on failure, 404 without a simulation); the actions
//                     "dialog", "monitors", "cursor" and "shell_window" go to
//                     the simulated shell (see handle_shell_sim_action)
//   GET  /<path>      the embedded interface ("/" and every path it lacks
//                     answer index.html, under the page policy)

#include "shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brimvale::shell {

// The file in the data folder that tells clients where the bridge listens:
// {"port": N, "token": "<64 hex digits>"}, mode 0600, replaced atomically.
inline constexpr std::string_view kIpcBridgeInfoFileName = "ipc-bridge.json";

// How long POST /invoke waits for the command's answer.
inline constexpr std::chrono::seconds kBridgeInvokeTimeout{120};
// Comment lines keep idle event streams (and proxies) from timing out.
inline constexpr std::chrono::seconds kBridgeKeepAliveInterval{15};
// Events buffered per event-stream client; a client that falls further
// behind is disconnected (its stream ends) rather than slowing the back end.
inline constexpr std::size_t kBridgeEventQueueLimit = 4096;
// Event streams open at once; more are answered 503.
inline constexpr std::size_t kBridgeMaxEventClients = 16;

// What the bridge needs from the simulation, so that it does not depend on
// the simulated platform's types. Both are called on the bridge's threads.
struct SimControl {
    std::function<tl::expected<Json, std::string>(std::string_view action, const Json& body)> action;
    std::function<Json()> state;
};

class IpcBridge {
public:
    virtual ~IpcBridge() = default;  // stops the bridge
    virtual int port() const = 0;
    virtual std::string token() const = 0;
    virtual std::filesystem::path info_file() const = 0;
    // Ends every event stream, fails invocations still waiting with 503,
    // stops listening and removes the info file (when it still holds this
    // bridge's token). Idempotent; returns once no request is running.
    virtual void stop() = 0;
};

// Listens on 127.0.0.1 at a free port and writes the info file into
// `data_dir` (created when missing). Invocations go through
// `shell.dispatch_invoke` with the label the page sent; `sim_or_null` is
// copied.
// REQUIRES: `shell` outlives the returned bridge.
tl::expected<std::unique_ptr<IpcBridge>, std::string> start_ipc_bridge(Shell& shell,
                                                                       const std::filesystem::path& data_dir,
                                                                       const SimControl* sim_or_null);

}  // namespace brimvale::shell
