/*
 * Talks to the Hyprland compositor over its Unix socket and turns its JSON answers and event lines
 * into plain structs. Every request opens a connection of its own in hyprland_request(), which
 * hands the raw reply to the callers; the parse functions do no I/O and report an unexpected
 * top-level shape as a failure. The placer at the end joins these pieces: it asks for the client
 * list, finds this process's window in it and sends the dispatchers that move it. No state is kept
 * between calls apart from the socket directory that the placer holds.
 */
#include "platform/linux/hyprland_ipc.hpp"

#include "platform/linux/socket_wait.hpp"
#include "unique_fd.hpp"

#include "log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brimvale::platform::linux {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kLog = "brimvale_lib::platform::linux::hyprland_ipc";

// No list we ask for comes near this; a reply that does is not one.
constexpr std::size_t kMaxReply = 64u << 20;

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    return fmt::format("Hyprland did not answer within {} ms", timeout.count());
}

// A missing key and a value of another type both give an empty string, so the typed get is reached
// only when it cannot throw.
std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a boolean or an integer, where any non-zero number counts as set: both true and 2 give
// true. Anything else, a missing key included, is false.
bool flag_of(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    return false;
}

// A pair [a, b] of integers, as "at" and "size" are given.
bool pair_of(const json& j, const char* key, std::int32_t& a, std::int32_t& b) {
    // Leaves a and b untouched on failure, so the caller's defaults survive a malformed pair.
    // Fractions are cut toward zero: 10.9 becomes 10.
    const auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number()) {
        return false;
    }
    a = static_cast<std::int32_t>((*it)[0].get<double>());
    b = static_cast<std::int32_t>((*it)[1].get<double>());
    return true;
}

}  // namespace

std::optional<std::string> hyprland_socket_dir_from_environment() {
    const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    // The signature becomes one component of a path, so a value with a slash, which could lead to
    // another directory, counts as no instance.
    if (!signature || !*signature || std::strchr(signature, '/') != nullptr) return std::nullopt;
    std::vector<std::string> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        candidates.push_back(fmt::format("{}/hypr/{}", runtime, signature));
    }
    candidates.push_back(fmt::format("/tmp/hypr/{}", signature));
    // The runtime directory is tried before /tmp. With XDG_RUNTIME_DIR=/run/user/1000 and the
    // signature "abc", the first candidate is /run/user/1000/hypr/abc. Finding the socket file
    // does not prove that anything listens on it; answering_hyprland_socket_dir() checks that.
    for (const auto& dir : candidates) {
        if (is_socket(dir + "/.socket.sock")) return dir;
    }
    return std::nullopt;
}

std::optional<std::string> answering_hyprland_socket_dir(std::chrono::milliseconds bound) {
    auto dir = hyprland_socket_dir_from_environment();
    if (!dir) return std::nullopt;
    auto reply = hyprland_request(*dir, "j/version", bound);
    // With exceptions turned off, json::parse gives a discarded value for invalid text, and
    // is_object() is false for it. A socket left behind without a listener fails earlier, in the
    // request.
    if (reply && json::parse(*reply, nullptr, false).is_object()) return dir;
    log::warn(kLog, "Hyprland's socket at {} does not answer ({}); its windows are not asked", *dir,
              reply ? std::string("not with JSON") : reply.error());
    return std::nullopt;
}

Result<std::string> hyprland_request(const std::string& dir, std::string_view request,
                                     std::chrono::milliseconds timeout) {
    // One deadline covers connecting, sending and receiving together: with a timeout of 500 ms,
    // 200 ms spent on sending leaves 300 ms for the reply.
    const auto deadline = Clock::now() + timeout;
    const std::string socket = dir + "/.socket.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path the longest path
    // is 107 characters.
    if (socket.size() >= sizeof(address.sun_path)) return fail("the Hyprland socket's path is too long");
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return fail(fmt::format("cannot reach Hyprland at {}: {}", socket, std::strerror(errno)));
        }
        if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail(timeout_text(timeout));
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a connection closed by the other side come back as an error here
        // instead of raising SIGPIPE, which would end the process by default. A send may take only
        // part of the request, so the loop goes on from `sent`.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail(timeout_text(timeout));
        } else {
            return fail(fmt::format("the Hyprland connection closed: {}", std::strerror(errno)));
        }
    }
    // The reply ends where Hyprland closes the connection.
    std::string reply;
    for (;;) {
        char buffer[65536];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            // Checked after the append, so the buffer can pass the 64 MiB limit by at most one 64
            // KiB read before the request fails.
            if (reply.size() > kMaxReply) return fail("the Hyprland reply is too large");
        } else if (n == 0) {
            // A connection closed without any data is a success with an empty string; judging the
            // content is left to the callers.
            return reply;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait_ready(fd.get(), POLLIN, deadline)) return fail(timeout_text(timeout));
        } else {
            return fail(fmt::format("the Hyprland connection failed: {}", std::strerror(errno)));
        }
    }
}

Result<void> hyprland_dispatch(const std::string& dir, std::string_view dispatcher,
                               std::chrono::milliseconds timeout) {
    // Success at the socket level is not enough: Hyprland reports a refused dispatcher in the
    // reply's text. Only "ok", with trailing whitespace ignored, counts as done, so "ok\n" passes
    // and an empty reply fails.
    auto reply = hyprland_request(dir, fmt::format("dispatch {}", dispatcher), timeout);
    if (!reply) return fail(reply.error());
    std::string_view answer = *reply;
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.remove_suffix(1);
    if (answer == "ok") return {};
    return fail(answer.empty() ? std::string("Hyprland refused the dispatcher")
                               : fmt::format("Hyprland: {}", answer));
}

// Fails only when the text is not a JSON array. Within the list, an entry that is no object or has
// no address is skipped, because the dispatchers name a window by its address; other missing or
// malformed fields keep their defaults.
Result<std::vector<HyprlandClient>> parse_hyprland_clients(std::string_view text) {
    const auto list = json::parse(text, nullptr, false);
    if (!list.is_array()) return fail("Hyprland answered the window list with something else");
    std::vector<HyprlandClient> out;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        HyprlandClient c;
        c.address = text_of(entry, "address");
        if (c.address.empty()) continue;
        c.class_name = text_of(entry, "class");
        c.title = text_of(entry, "title");
        // Zero, negative and over-wide numbers are left out before the narrowing cast, since they
        // would otherwise turn into some other process id: -1 would become 4294967295.
        if (const auto pid = entry.find("pid");
            pid != entry.end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0 &&
            pid->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            c.pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
        }
        c.xwayland = flag_of(entry, "xwayland");
        c.fullscreen = flag_of(entry, "fullscreen");
        c.floating = flag_of(entry, "floating");
        c.pinned = flag_of(entry, "pinned");
        // An entry without "mapped" counts as mapped, so a reply lacking that key does not make
        // every window look hidden.
        const bool mapped = entry.contains("mapped") ? flag_of(entry, "mapped") : true;
        c.shown = mapped && !flag_of(entry, "hidden");
        if (const auto monitor = entry.find("monitor");
            monitor != entry.end() && monitor->is_number_integer() && monitor->get<std::int64_t>() >= 0) {
            c.monitor = static_cast<int>(monitor->get<std::int64_t>());
        }
        (void)pair_of(entry, "at", c.x, c.y);
        (void)pair_of(entry, "size", c.width, c.height);
        out.push_back(std::move(c));
    }
    return out;
}

// An object without an address, such as "{}", is a success with an empty string, so callers must
// tell that apart from a failure.
Result<std::string> parse_hyprland_active_address(std::string_view text) {
    const auto window = json::parse(text, nullptr, false);
    if (!window.is_object()) return fail("Hyprland answered the active window with something else");
    return text_of(window, "address");
}

Result<std::vector<HyprlandMonitor>> parse_hyprland_monitors(std::string_view text) {
    const auto list = json::parse(text, nullptr, false);
    if (!list.is_array()) return fail("Hyprland answered the monitor list with something else");
    std::vector<HyprlandMonitor> out;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_number_integer()) continue;
        const auto number = [&](const char* key) {
            const auto it = entry.find(key);
            return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        double scale = number("scale");
        // A missing scale reads as 0 and becomes 1, which keeps the divisions below valid; written
        // this way, the test catches NaN as well.
        if (!(scale > 0)) scale = 1;
        HyprlandMonitor m;
        m.id = static_cast<int>(id->get<std::int64_t>());
        // Only the size is divided by the scale; the position is taken as given. A mode 3840 wide
        // at scale 1.5 gives 2560, and 1366 at 1.5 is rounded from 910.67 to 911.
        m.area = WindowPlacement{static_cast<std::int32_t>(number("x")),
                                 static_cast<std::int32_t>(number("y")),
                                 static_cast<std::int32_t>(std::lround(number("width") / scale)),
                                 static_cast<std::int32_t>(std::lround(number("height") / scale)),
                                 true,
                                 false,
                                 false};
        // Missing sizes read as 0, so this also drops monitors whose entry lacks a width or
        // height.
        if (m.area.width <= 0 || m.area.height <= 0) continue;
        out.push_back(m);
    }
    return out;
}

// Splits at the first ">>" only, so the data may contain the same characters again:
// "windowtitlev2>>55d0,a>>b" gives the name "windowtitlev2" and the data "55d0,a>>b". Empty data
// is accepted, an empty name is not. The line is expected without its newline.
std::optional<HyprlandEvent> parse_hyprland_event(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto split = line.find(">>");
    if (split == std::string_view::npos || split == 0) return std::nullopt;
    return HyprlandEvent{std::string(line.substr(0, split)), std::string(line.substr(split + 2))};
}

// The whole name must match: "activewindowv2" counts, while plain "activewindow" does not.
bool hyprland_event_changes_windows(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "activewindowv2", "openwindow",    "closewindow", "windowtitle", "windowtitlev2",      "fullscreen",
        "movewindow",     "movewindowv2",  "minimized",   "minimize",    "changefloatingmode", "monitoradded",
        "monitoraddedv2", "monitorremoved", "monitorremovedv2", "pin",
    };
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Gives addresses from events the "0x" form, so that they can be compared with those of the client
// list: "55d0" becomes "0x55d0", and one that already has the prefix stays as it is.
std::string hyprland_address(std::string_view event_address) {
    if (event_address.starts_with("0x")) return std::string(event_address);
    return "0x" + std::string(event_address);
}

// togglefloating and pin are toggles, so each is sent only when the client's state calls for it;
// sent again, they would undo themselves. `client` therefore has to come from a fresh list. The
// order matters too, since Hyprland pins only floating windows. A tiled, unpinned window with
// keep_above gets three commands, a floating one without it just the move. A window already pinned
// stays so when keep_above is false.
std::vector<std::string> hyprland_place_dispatchers(const HyprlandClient& client, std::int32_t x, std::int32_t y,
                                                    bool keep_above) {
    const std::string window = "address:" + client.address;
    std::vector<std::string> out;
    // togglefloating is in every version (setfloating only in newer ones).
    if (!client.floating) out.push_back("togglefloating " + window);
    out.push_back(fmt::format("movewindowpixel exact {} {},{}", x, y, window));
    if (keep_above && !client.pinned) out.push_back("pin " + window);
    return out;
}

std::optional<HyprlandClient> find_own_hyprland_window(const std::vector<HyprlandClient>& clients, std::uint32_t pid,
                                                       std::string_view title, std::int32_t width,
                                                       std::int32_t height) {
    std::vector<const HyprlandClient*> matches;
    for (const auto& c : clients) {
        if (c.xwayland && c.pid == pid && c.title == title) matches.push_back(&c);
    }
    // The size only breaks ties between windows of the same title: a single match is taken even
    // when its size differs. If none or several are left afterwards, the answer is nothing rather
    // than a guess, so that the wrong window is not moved.
    if (matches.size() > 1) {
        std::erase_if(matches, [&](const HyprlandClient* c) { return c->width != width || c->height != height; });
    }
    if (matches.size() != 1) return std::nullopt;
    return *matches.front();
}

std::unique_ptr<CompositorWindowPlacer> make_hyprland_window_placer(std::string dir) {
    // The closure owns its copy of the directory and asks for the client list anew on each
    // attempt, so the toggles are chosen from the current state.
    return std::make_unique<CompositorWindowPlacer>("Hyprland", [dir = std::move(dir)](const PlaceRequest& r) {
        auto reply = hyprland_request(dir, "j/clients");
        if (!reply) return PlaceAttempt{fail(reply.error()), false};
        auto clients = parse_hyprland_clients(*reply);
        if (!clients) return PlaceAttempt{fail(clients.error()), false};
        const auto own = find_own_hyprland_window(*clients, static_cast<std::uint32_t>(::getpid()), r.title,
                                                  r.width, r.height);
        // The only outcome with the flag set to true: the window may still turn up in a later
        // list, unlike the failures of the socket or the parser.
        if (!own) return PlaceAttempt{fail("Hyprland does not list the window (yet)"), true};
        // Stops at the first refused dispatcher and leaves the earlier ones in effect. A new
        // attempt reads the list again and so skips a toggle that already took hold.
        for (const auto& dispatcher : hyprland_place_dispatchers(*own, r.x, r.y, r.keep_above)) {
            if (auto done = hyprland_dispatch(dir, dispatcher); !done) return PlaceAttempt{fail(done.error()), false};
        }
        return PlaceAttempt{{}, false};
    });
}

}  // namespace brimvale::platform::linux
