/*
 * Makes one process the running instance and hands later launches over to it through a Unix
 * socket. A claim first tries to forward its arguments and working directory as one line of JSON;
 * if nobody listens, it binds the socket itself and returns a guard. The guard's thread accepts
 * one peer at a time, checks its user, parses the line, acknowledges it and then calls the
 * handler. Destroying the guard stops that thread and removes the socket file.
 */
#include "shell/single_instance.hpp"

#include "json_limits.hpp"

#include "log/log.hpp"
#include "unique_fd.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace brimvale::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr auto kLog = "brimvale_lib::shell::single_instance";
// How long each side waits for the other's bytes.
constexpr int kIoTimeoutMs = 2000;
// The line feed ends the reply for read_line, which strips it, so forward compares against a bare
// "ok".
constexpr auto kAck = "ok\n";

std::string errno_text(int err) { return std::strerror(err); }

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // The terminating zero needs a byte too: with the 108 bytes Linux gives sun_path, a path of
    // 107 fits and one of 108 is refused.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// True also when poll reports a hangup or an error, which the send or recv that follows then turns
// into a failure. A signal restarts the wait with the full timeout.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A send may take only part of the bytes, so the loop drops what went out and waits again. The
// timeout applies to each wait, not to the whole message. MSG_NOSIGNAL turns a vanished peer into
// an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to a line feed (not included), at most `limit` bytes.
std::optional<std::string> read_line(int fd, std::size_t limit) {
    std::string out;
    char buf[4096];
    while (out.size() <= limit) {
        if (!wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before sending a line feed; a partial line is never returned.
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (const auto nl = out.find('\n'); nl != std::string::npos) {
            // Bytes after the line feed are dropped, which suits a protocol of one line each way
            // per connection.
            out.resize(nl);
            return out;
        }
    }
    return std::nullopt;  // over the limit
}

// A private folder for the socket: created 0700, and refused unless it is a
// real folder (not a link) owned by us with no access for others.
tl::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return tl::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected("cannot inspect " + dir.string() + ": " + errno_text(errno));
    // An existing folder passes mkdir's EEXIST and is judged here: mode 0755 leaves 0055 under the
    // mask and is refused, 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
        return tl::unexpected(dir.string() + " is not a private folder of this user");
    }
    return {};
}

// Owns the listening socket, its path and the serving thread. The destructor joins that thread, so
// the guard must not be destroyed from inside the handler, which runs on it.
class SocketGuard final : public SingleInstanceGuard {
public:
    SocketGuard(UniqueFd listener, fs::path path, SecondInstanceHandler handler)
        : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
        // The pipe has to be settled before the thread starts, because serve reads wake_ without a
        // lock.
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~SocketGuard() override {
        // The flag is set before the wake byte, so the woken loop sees it. The pipe is closed only
        // after the join, while nothing polls it any more; the join also waits for a request in
        // progress.
        stop_.store(true);
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    void serve() {
        // The stop writes to the wake pipe: with it the loop sleeps until a
        // second launch or the stop; without it, it looks every second.
        const int timeout_ms = wake_[0] >= 0 ? -1 : 1000;
        while (!stop_.load()) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int rc = ::poll(fds, wake_[0] >= 0 ? 2 : 1, timeout_ms);
            // A wake byte, a timeout or an interrupted poll leaves no connection to accept, so
            // control returns to the stop test.
            if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            handle_peer(peer.get());
        }
    }

    void handle_peer(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so the check doesn't rest on anything the
        // message says.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            log::warn(kLog, "second-launch request refused: the peer is not this user (uid {})", cred.uid);
            return;
        }
        const auto line = read_line(fd, kMaxMessageBytes);
        if (!line) {
            log::warn(kLog, "second-launch request dropped: no complete message");
            return;
        }
        std::vector<std::string> args;
        fs::path cwd;
        try {
            // Nesting is checked on the raw text, before the parser builds anything from it.
            if (!json_depth_within(*line)) {
                log::warn(kLog, "second-launch request dropped: {}", json_too_deep_message());
                return;
            }
            const Json msg = Json::parse(*line);
            // A missing key or a value that isn't a string throws and drops the whole request, so
            // the handler never gets half of one.
            for (const auto& a : msg.at("args")) args.push_back(a.get<std::string>());
            cwd = msg.at("cwd").get<std::string>();
        } catch (const Json::exception& e) {
            log::warn(kLog, "second-launch request dropped: {}", e.what());
            return;
        }
        // Acknowledged before the handler runs, so the second launch can finish without waiting
        // for it. The handler runs even if this write fails.
        write_all(fd, kAck);
        if (handler_) handler_(args, cwd);
    }

    UniqueFd listener_;
    fs::path path_;
    SecondInstanceHandler handler_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// NoListener is the one outcome that lets the caller take over the socket; Failed ends the claim
// with an error.
enum class ConnectOutcome { Forwarded, NoListener, Failed };

ConnectOutcome forward(const sockaddr_un& addr, const std::vector<std::string>& args, const fs::path& cwd,
                       std::string& error) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = "socket: " + errno_text(errno);
        return ConnectOutcome::Failed;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Refused means a socket file without a listener, ENOENT means no file at all.
        if (errno == ECONNREFUSED || errno == ENOENT) return ConnectOutcome::NoListener;
        error = "connect: " + errno_text(errno);
        return ConnectOutcome::Failed;
    }
    // The dump escapes line feeds inside strings, so the only raw one is the terminator. Arguments
    // that aren't valid UTF-8 get replacement characters; the default handling would throw.
    const std::string msg = Json{{"args", args}, {"cwd", cwd.string()}}.dump(-1, ' ', false,
                                                                              Json::error_handler_t::replace) + "\n";
    if (!write_all(fd.get(), msg)) {
        error = "the running instance did not take the request";
        return ConnectOutcome::Failed;
    }
    if (const auto ack = read_line(fd.get(), 16); !ack || *ack != "ok") {
        error = "the running instance did not acknowledge the request";
        return ConnectOutcome::Failed;
    }
    return ConnectOutcome::Forwarded;
}

}  // namespace

tl::expected<fs::path, std::string> instance_socket_path(bool automated_run, const fs::path& data_dir) {
    // An automated run keeps its socket in its own data folder, so runs with different folders
    // don't meet each other or the user's instance.
    if (automated_run) return data_dir / kInstanceSocketName;
    fs::path dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute()) {
        dir = fs::path(runtime) / "brimvale";
    } else {
        // The user id keeps users apart in the shared folder: user 1000 gets /tmp/brimvale-1000.
        dir = fs::path("/tmp") / ("brimvale-" + std::to_string(::getuid()));
    }
    if (auto made = ensure_private_dir(dir); !made) return tl::unexpected(made.error());
    return dir / kInstanceSocketName;
}

tl::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& socket_path,
                                                               const std::vector<std::string>& args,
                                                               const fs::path& working_dir,
                                                               SecondInstanceHandler on_second_instance) {
    sockaddr_un addr{};
    if (!fill_address(socket_path, addr)) return tl::unexpected("socket path too long: " + socket_path.string());

    // Two tries: a first instance may be starting at the same moment.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        switch (forward(addr, args, working_dir, error)) {
            case ConnectOutcome::Forwarded: return InstanceClaim{ForwardedToFirstInstance{}};
            case ConnectOutcome::Failed: return tl::unexpected(error);
            case ConnectOutcome::NoListener: break;
        }
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() < 0) return tl::unexpected("socket: " + errno_text(errno));
        // Nobody listens: what is there is a stale socket of a crashed run.
        ::unlink(socket_path.c_str());
        // bind creates the socket file under the current mask, so 0077 leaves no access for group
        // or others. The mask belongs to the whole process and is put back right after, whether
        // bind worked or not.
        const mode_t old_mask = ::umask(0077);
        const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int bind_errno = errno;
        ::umask(old_mask);
        if (bound != 0) {
            if (bind_errno == EADDRINUSE) continue;  // lost the race: forward to the winner
            return tl::unexpected("bind " + socket_path.string() + ": " + errno_text(bind_errno));
        }
        if (::listen(listener.get(), 8) != 0) return tl::unexpected("listen: " + errno_text(errno));
        log::info(kLog, "single instance: listening on {}", socket_path.string());
        // From here the guard owns the listener, and the caller stays the first instance for as
        // long as it keeps the guard.
        return InstanceClaim{std::make_unique<SocketGuard>(std::move(listener), socket_path,
                                                          std::move(on_second_instance))};
    }
    return tl::unexpected(std::string("could not become or reach the first instance"));
}

}  // namespace brimvale::shell
