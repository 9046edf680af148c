/*
 * Turns Hyprland's replies into a list of toplevels with stable serials and keeps it current on
 * one thread. That thread connects to the event socket, reads the lists over the request socket,
 * then follows events and reads again; when the connection ends it clears the list and retries
 * after a pause. Callers read what is stored under State's mutex, and a generation counter with a
 * condition variable tells them of changes. Of the public calls, only activate() talks to
 * Hyprland, and it does so after releasing the lock.
 */
#include "platform/linux/hyprland_toplevels.hpp"

#include "log/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::hyprland";
// An event line longer than this is no event of Hyprland's.
constexpr std::size_t kMaxLine = 1u << 20;

}  // namespace

// With A=1, B=2 and next=3, a reply listing C then B gives C serial 3, drops A and returns B, C.
// Should A's address appear again later, it gets 4.
std::vector<Toplevel> hyprland_toplevels(const std::vector<HyprlandClient>& clients, std::string_view active_address,
                                         const std::vector<HyprlandMonitor>& monitors, HyprlandSerials& serials) {
    std::vector<Toplevel> out;
    std::set<std::string> listed;
    for (const auto& c : clients) {
        // The first entry of an address wins; a repeated one would put the same serial in the list
        // twice.
        if (!listed.insert(c.address).second) continue;
        auto [it, added] = serials.by_address.try_emplace(c.address, serials.next);
        if (added) ++serials.next;
        Toplevel t;
        t.serial = it->second;
        t.app_id = c.class_name;
        t.title = c.title;
        // An empty active address means nothing has the focus, so it must match no client.
        t.activated = !active_address.empty() && c.address == active_address;
        t.fullscreen = c.fullscreen;
        t.minimized = !c.shown;
        if (c.monitor) {
            for (const auto& m : monitors) {
                // A monitor that is not in the list leaves `output` at its default, as does the
                // empty list refresh() passes when no window is full-screen.
                if (m.id == *c.monitor) t.output = m.area;
            }
        }
        out.push_back(std::move(t));
    }
    std::erase_if(serials.by_address, [&](const auto& entry) { return !listed.contains(entry.first); });
    // Ordering by serial makes the result independent of Hyprland's order, so a mere reshuffle
    // does not count as a change in refresh().
    std::sort(out.begin(), out.end(), [](const Toplevel& a, const Toplevel& b) { return a.serial < b.serial; });
    return out;
}

// `lock` guards the fields that both the thread and callers touch. `dir`, `reconnect_after` and
// `wake` are set before the thread starts and stay the same until it is joined, so they are read
// without it.
struct HyprlandToplevels::State {
    std::string dir;
    std::chrono::milliseconds reconnect_after{};
    std::mutex lock;
    // Shared by three waits: the constructor's, wait_past()'s and the pause in run(). Each checks
    // its own condition, hence notify_all().
    std::condition_variable changed;
    bool stopping = false;
    int wake = -1;

    bool offered = false;
    bool first_done = false;
    std::uint64_t generation = 0;
    std::vector<Toplevel> list;
    std::map<std::uint32_t, std::string> addresses;  // serial to address
    std::map<std::uint32_t, std::uint32_t> pids;     // serial to process
    HyprlandSerials serials;                          // the thread's alone
    bool said_request_failure = false;                // the thread's alone

    // The caller must hold `lock`.
    void bump() {
        ++generation;
        changed.notify_all();
    }

    // Reads the lists again; false (logged once until it works again) when
    // Hyprland did not answer them.
    bool refresh() {
        // The requests run without `lock`, so readers never wait for Hyprland here.
        auto clients_reply = hyprland_request(dir, "j/clients");
        auto clients = clients_reply ? parse_hyprland_clients(*clients_reply) : Result<std::vector<HyprlandClient>>(
                                                                                    fail(clients_reply.error()));
        // A failed first request skips the second. The empty error text is never shown, because
        // the log below prefers the clients' error.
        auto active_reply = clients ? hyprland_request(dir, "j/activewindow") : Result<std::string>(fail(""));
        auto active = active_reply ? parse_hyprland_active_address(*active_reply)
                                   : Result<std::string>(fail(active_reply.error()));
        if (!clients || !active) {
            if (!said_request_failure) {
                log::warn(kLog, "Hyprland's window list could not be read: {}",
                          !clients ? clients.error() : active.error());
            }
            said_request_failure = true;
            return false;
        }
        said_request_failure = false;
        // Only a full-screen window needs its monitor's area.
        std::vector<HyprlandMonitor> monitors;
        if (std::any_of(clients->begin(), clients->end(), [](const HyprlandClient& c) { return c.fullscreen; })) {
            auto monitors_reply = hyprland_request(dir, "j/monitors");
            // A failure here is tolerated: the windows are still listed, only without an area.
            if (monitors_reply) {
                if (auto parsed = parse_hyprland_monitors(*monitors_reply)) monitors = std::move(*parsed);
            }
        }
        auto listed = hyprland_toplevels(*clients, *active, monitors, serials);
        std::lock_guard guard(lock);
        addresses.clear();
        pids.clear();
        for (const auto& c : *clients) {
            const auto serial = serials.by_address.find(c.address);
            if (serial == serials.by_address.end()) continue;
            addresses[serial->second] = c.address;
            if (c.pid) pids[serial->second] = *c.pid;
        }
        const bool was_offered = offered;
        offered = true;
        // After a reconnect an empty list equals the cleared one, yet `offered` has changed, so
        // that alone must move the generation.
        if (listed != list || !was_offered) {
            list = std::move(listed);
            bump();
        }
        return true;
    }

    // Bumps only if a list was offered, so repeated failed reconnects wake nobody. `serials` is
    // kept: a window still listed at the next successful read keeps its number.
    void forget() {
        std::lock_guard guard(lock);
        const bool was_offered = offered;
        offered = false;
        list.clear();
        addresses.clear();
        pids.clear();
        if (was_offered) bump();
    }

    // Called after a failed connection too, so the constructor need not sit out its whole wait
    // when there is no socket.
    void first_attempt_done() {
        std::lock_guard guard(lock);
        first_done = true;
        changed.notify_all();
    }

    bool should_stop() {
        std::lock_guard guard(lock);
        return stopping;
    }

    // The event socket, connected; -1 with the reason otherwise.
    int connect_events(std::string& failure) const {
        const std::string path = dir + "/.socket2.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path holds 108 bytes on Linux including the final NUL. The socket name takes 14
        // characters, so `dir` may have at most 93.
        if (path.size() >= sizeof(address.sun_path)) {
            failure = "the Hyprland event socket's path is too long";
            return -1;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            // The text is built before close(), which may overwrite errno.
            failure = std::string("cannot reach Hyprland's events at ") + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    // Reads events until the socket ends or the thread is stopped; the
    // reason it ended.
    std::string follow(int fd) {
        std::string pending;
        for (;;) {
            // There is no timeout, so a quiet socket is left only through `wake`. It is never read
            // and stays readable once written.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::string("poll: ") + std::strerror(errno);
            }
            if (should_stop()) return {};
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[8192];
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got == 0) return "Hyprland closed its event socket";
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::string("the event socket failed: ") + std::strerror(errno);
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            // Every whole line read; one refresh for all that change the list.
            bool changes = false;
            std::size_t start = 0;
            // A read may end inside a line: "openwindow>>a\ncl" yields one event and leaves
            // `start` at 14, so "cl" stays in `pending` for the next read.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const auto event = parse_hyprland_event(std::string_view(pending).substr(start, end - start));
                if (event && hyprland_event_changes_windows(event->name)) changes = true;
            }
            pending.erase(0, start);
            // Only the unfinished rest is measured, as whole lines are already erased. Returning
            // makes run() drop the connection and start over.
            if (pending.size() > kMaxLine) return "Hyprland wrote an event line too long to be one";
            // When this fails the previous list stays in place; refresh() does the logging.
            if (changes) (void)refresh();
        }
    }

    void run() {
        bool said_lost = false;
        while (!should_stop()) {
            std::string failure;
            const int fd = connect_events(failure);
            if (fd >= 0) {
                // Reading the lists after connecting matters: a change made meanwhile waits in the
                // event socket and triggers another read. The other way round it would be missed.
                const bool listed = refresh();
                first_attempt_done();
                if (listed) {
                    if (said_lost) log::info(kLog, "Hyprland's window list is back");
                    said_lost = false;
                }
                failure = follow(fd);
                ::close(fd);
            } else {
                first_attempt_done();
            }
            forget();
            if (should_stop()) return;
            // One warning per outage; `said_lost` is reset only once a list has been read again.
            if (!said_lost) {
                log::warn(kLog, "Hyprland's window list is lost ({}); the focused native window is unknown, trying "
                                "again every {} s",
                          failure, std::chrono::duration_cast<std::chrono::seconds>(reconnect_after).count());
            }
            said_lost = true;
            std::unique_lock guard(lock);
            // Ends early only for `stopping`; other notifications just recheck the condition.
            changed.wait_for(guard, reconnect_after, [&] { return stopping; });
        }
    }
};

HyprlandToplevels::HyprlandToplevels(std::string dir, std::chrono::milliseconds first_answer,
                                     std::chrono::milliseconds reconnect_after)
    : state_(std::make_shared<State>()) {
    state_->dir = std::move(dir);
    state_->reconnect_after = reconnect_after;
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread holds its own reference to the state, whose fields above must be set before it
    // starts.
    thread_ = std::thread([state = state_] { state->run(); });
    std::unique_lock lock(state_->lock);
    // Running out of time only logs; the thread goes on and the list appears when it can.
    if (!state_->changed.wait_for(lock, first_answer, [&] { return state_->first_done; })) {
        log::warn(kLog, "Hyprland did not tell its windows within {} ms; the focused native window stays unknown "
                        "until it does",
                  first_answer.count());
    }
}

// The notification ends the pause in run(), the eventfd write ends the poll in follow(). A request
// under way finishes or times out first. `wake` is closed after the join because the thread polls
// it.
HyprlandToplevels::~HyprlandToplevels() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    const std::uint64_t one = 1;
    if (state_->wake >= 0) (void)!::write(state_->wake, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    if (state_->wake >= 0) ::close(state_->wake);
}

bool HyprlandToplevels::tells() {
    std::lock_guard guard(state_->lock);
    return state_->offered;
}

std::vector<Toplevel> HyprlandToplevels::toplevels() {
    std::lock_guard guard(state_->lock);
    return state_->offered ? state_->list : std::vector<Toplevel>{};
}

std::uint64_t HyprlandToplevels::generation() {
    std::lock_guard guard(state_->lock);
    return state_->generation;
}

// The address is copied so that the request, which may take up to its timeout, runs without
// blocking the thread or other callers.
Result<void> HyprlandToplevels::activate(std::uint32_t serial) {
    std::string address;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->offered) return fail("Hyprland does not tell its windows");
        const auto it = state_->addresses.find(serial);
        if (it == state_->addresses.end()) return fail("no such window: " + std::to_string(wayland_window_id(serial)));
        address = it->second;
    }
    return hyprland_dispatch(state_->dir, "focuswindow address:" + address);
}

// Nothing is returned both for a window no longer listed and for one Hyprland gave no process for.
std::optional<std::uint32_t> HyprlandToplevels::pid_of(const Toplevel& toplevel) {
    std::lock_guard guard(state_->lock);
    const auto it = state_->pids.find(toplevel.serial);
    if (it == state_->pids.end()) return std::nullopt;
    return it->second;
}

std::string HyprlandToplevels::describe() { return "Hyprland's IPC at " + state_->dir; }

// With `seen` 4 and the generation at 5 it returns true at once. Losing Hyprland during the wait
// also counts as a change, since forget() bumps; stopping ends the wait but is not itself one.
bool HyprlandToplevels::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->lock);
    if (!state_->offered) return false;
    return state_->changed.wait_for(lock, limit, [&] { return state_->generation != seen || state_->stopping; }) &&
           state_->generation != seen;
}

}  // namespace brimvale::platform::linux
