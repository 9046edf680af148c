/*
 * Talks to sway over its Unix socket and builds the window placer on top of that. sway_request
 * opens a connection, sends one framed message and collects the reply; sway_run sends commands
 * through it and reads the JSON verdicts. The placer sends the text of sway_place_commands through
 * sway_run and decides from the error text whether another attempt is worthwhile. No connection is
 * kept between requests.
 */
#include "platform/linux/sway_ipc.hpp"

#include "platform/linux/socket_wait.hpp"
#include "unique_fd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
// Six bytes of magic, four of length and four of type: 14 bytes.
constexpr std::size_t kHeaderSize = kMagic.size() + 8;
// A reply larger than this is not one we asked for (a tree of thousands of
// windows is a few MiB).
constexpr std::uint32_t kMaxReply = 64u << 20;

using Clock = std::chrono::steady_clock;

std::string timeout_text(std::chrono::milliseconds timeout) {
    return fmt::format("sway did not answer within {} ms", timeout.count());
}

}  // namespace

std::optional<std::string> sway_socket_from_environment() {
    const char* socket = std::getenv("SWAYSOCK");
    if (!socket || !*socket) return std::nullopt;
    return std::string(socket);
}

Result<std::string> sway_request(const std::string& socket, SwayMessage type, std::string_view payload,
                                 std::chrono::milliseconds timeout) {
    // One deadline for connecting, sending and receiving together, so a reply that trickles in
    // cannot stretch the wait beyond `timeout`.
    const auto deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating null, so a path exactly as long as sun_path is
    // refused too; cutting it short would name another socket.
    if (socket.size() >= sizeof(address.sun_path)) return fail("the sway socket's path is too long");
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return fail(fmt::format("cannot reach sway at {}: {}", socket, std::strerror(errno)));
        }
        if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail(timeout_text(timeout));
    }

    std::string message(kMagic);
    // Counts the payload only, not the header. A GetTree request without a payload is 14 bytes
    // long, with length 0 and type 4.
    const auto length = static_cast<std::uint32_t>(payload.size());
    const auto kind = static_cast<std::uint32_t>(type);
    message.append(reinterpret_cast<const char*>(&length), sizeof(length));
    message.append(reinterpret_cast<const char*>(&kind), sizeof(kind));
    message.append(payload);
    std::size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
        // SIGPIPE could end the process. A send may take only part of the message, so `sent` marks
        // where the next one goes on.
        const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // After an interrupting signal the socket may well be writable still; the wait then
            // returns at once and the send is repeated.
            if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail(timeout_text(timeout));
        } else {
            return fail(fmt::format("the sway connection closed: {}", std::strerror(errno)));
        }
    }

    std::string reply;
    // At first only the header is asked for. Once it is complete, `wanted` grows by the payload's
    // size: a size of 20 makes it 14 + 20 = 34.
    std::size_t wanted = kHeaderSize;
    bool header_read = false;
    while (reply.size() < wanted) {
        char buffer[65536];
        // Never reads past `wanted`, so the first reads stop at the end of the header and the
        // payload is left for later rounds.
        const ssize_t n = ::recv(fd.get(), buffer, std::min(sizeof(buffer), wanted - reply.size()), 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Zero bytes means that sway closed its end while part of the reply was still due.
            return fail("the sway connection closed before its reply");
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait_ready(fd.get(), POLLIN, deadline)) return fail(timeout_text(timeout));
        } else {
            return fail(fmt::format("the sway connection failed: {}", std::strerror(errno)));
        }
        // Done once, when the header is whole. The size is checked before `wanted` is raised, so a
        // bogus length cannot make the reply grow past the limit. A size of 0 ends the loop with
        // an empty payload.
        if (!header_read && reply.size() >= kHeaderSize) {
            if (reply.compare(0, kMagic.size(), kMagic) != 0) return fail("the sway socket answered something else");
            std::uint32_t size = 0;
            // Copied bytewise because the field starts at offset 6, which is not aligned for a
            // 32-bit read.
            std::memcpy(&size, reply.data() + kMagic.size(), sizeof(size));
            if (size > kMaxReply) return fail("the sway reply is too large");
            wanted = kHeaderSize + size;
            header_read = true;
        }
    }
    return reply.substr(kHeaderSize);
}

Result<void> sway_run(const std::string& socket, std::string_view commands, std::chrono::milliseconds timeout) {
    auto reply = sway_request(socket, SwayMessage::RunCommand, commands, timeout);
    if (!reply) return fail(reply.error());
    // Parsing without exceptions: malformed text gives a discarded value, which is not an array
    // and so fails the next check.
    const auto answers = nlohmann::json::parse(*reply, nullptr, false);
    if (!answers.is_array()) return fail("sway answered the command with something else");
    // sway answers with one object per command; the first that did not succeed decides the error,
    // though commands before it may have taken effect.
    for (const auto& answer : answers) {
        if (!answer.is_object() || !answer.value("success", false)) {
            const std::string error = answer.is_object() ? answer.value("error", std::string()) : std::string();
            // The "sway: " prefix marks an error text of sway's own; make_sway_window_placer looks
            // for it, so the two must change together.
            return fail(error.empty() ? std::string("sway refused the command") : "sway: " + error);
        }
    }
    return {};
}

std::string sway_place_commands(std::uint64_t xid, std::int32_t x, std::int32_t y, bool keep_above) {
    // The commas keep the [id=...] selection in force for all the commands. Window 42 at 100, 50
    // kept above gives "[id=42] floating enable, move absolute position 100 px 50 px, sticky
    // enable". Without `keep_above` stickiness is left as it is.
    return fmt::format("[id={0}] floating enable, move absolute position {1} px {2} px{3}", xid, x, y,
                       keep_above ? ", sticky enable" : "");
}

}  // namespace brimvale::platform::linux

namespace brimvale::platform::linux {

std::unique_ptr<CompositorWindowPlacer> make_sway_window_placer(std::string socket) {
    // The lambda owns its copy of the socket path, since it is called after this function has
    // returned.
    return std::make_unique<CompositorWindowPlacer>("sway", [socket = std::move(socket)](const PlaceRequest& r) {
        auto placed = sway_run(socket, sway_place_commands(r.xid, r.x, r.y, r.keep_above));
        // sway's own refusal: the window is not in its tree yet.
        const bool again = !placed && placed.error().rfind("sway: ", 0) == 0;
        // Time-outs and connection failures lack the prefix, so they are handed back with `again`
        // false.
        return PlaceAttempt{std::move(placed), again};
    });
}

}  // namespace brimvale::platform::linux
