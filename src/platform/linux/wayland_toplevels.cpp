/*
 * Keeps a live list of the compositor's native windows from the wlroots foreign-toplevel protocol,
 * on a thread with its own Wayland connection. Events collect in a pending copy of each window and
 * are published together at its done event, which moves a generation number that wait_past waits
 * on. Other threads read the published copies under the state's lock, and activate sends its
 * request on the same connection under that lock. When the connection fails, the thread drops
 * everything it held, marks the list as not offered and tries again after a pause. Process ids
 * come from sway's window tree instead, matched by app id and title.
 */
#include "platform/linux/wayland_toplevels.hpp"

#include "log/log.hpp"
#include "platform/linux/sway_ipc.hpp"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::windows";

// After the connection failed or could not be opened, how long before it is
// tried again.
constexpr auto kReconnectAfter = std::chrono::seconds(5);
// The versions this client speaks.
constexpr std::uint32_t kManagerVersion = 3;
// Version 2 of wl_output is the first that sends the scale, which placement_of needs.
constexpr std::uint32_t kOutputVersion = 2;

using Clock = std::chrono::steady_clock;

}  // namespace

// Shared by the thread and the callers. The condition variable serves several waits: the
// constructor's for the first attempt, wait_past's for a new generation, and the thread's own
// pauses, which end early when stopping is set. Each waiter therefore checks its own predicate
// after waking.
struct WaylandToplevels::State {
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    int wake = -1;  // an eventfd that ends the thread's poll

    // Set by the thread; read under the lock.
    bool offered = false;     // the compositor sent its first list
    bool first_done = false;  // the first attempt ended (listed, or failed)
    // Moves on published changes and on the loss of the list, and is not reset by a reconnect, so
    // a number read earlier stays comparable.
    std::uint64_t generation = 0;

    // The position is in the compositor's layout, the size in pixels of the current mode. A width
    // of 0 means no mode has come yet.
    struct Output {
        std::int32_t x = 0, y = 0, width = 0, height = 0, scale = 1;
    };
    // A window's title, states and output arrive as separate events. Readers get only told, so
    // they do not see a new title beside an old state.
    struct Entry {
        Toplevel told;     // as of the last done
        Toplevel pending;  // the events since
        wl_output* output = nullptr;
        wl_output* pending_output = nullptr;
    };

    // Owned by the thread; the requests other threads send (activate) take
    // the lock, so no handle is destroyed under them.
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Entry> entries;
    std::map<wl_output*, Output> outputs;
    // Not reset when the connection is lost: a serial kept from an earlier connection then matches
    // no window instead of naming a different one.
    std::uint32_t next_serial = 1;

    // The caller holds the lock. The protocol tells only which output a window is on, so the
    // placement is that whole output. A null or unknown output, or one without a mode yet, gives
    // none.
    std::optional<WindowPlacement> placement_of(wl_output* output) const {
        const auto it = outputs.find(output);
        if (it == outputs.end() || it->second.width <= 0) return std::nullopt;
        const Output& o = it->second;
        const std::int32_t scale = std::max(o.scale, 1);
        // Mode pixels become layout units through the scale: 3840 by 2160 at scale 2 gives 1920 by
        // 1080.
        return WindowPlacement{o.x, o.y, o.width / scale, o.height / scale, true, false, false};
    }

    // Call with the lock held: wait_past tests the generation under the same lock, so a change
    // cannot slip between its test and its sleep.
    void bump() {
        ++generation;
        changed.notify_all();
    }
};

namespace {

using State = WaylandToplevels::State;

// ---- a toplevel's events ----

State::Entry* entry_of(State* s, zwlr_foreign_toplevel_handle_v1* handle) {
    // The pointer is into the map, so it is good only while the lock is held and the window is not
    // closed.
    const auto it = s->entries.find(handle);
    return it == s->entries.end() ? nullptr : &it->second;
}

// Goes to pending only; readers see the new title after the window's next done.
void on_title(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    if (auto* e = entry_of(s, handle)) e->pending.title = title ? title : "";
}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    if (auto* e = entry_of(s, handle)) e->pending.app_id = app_id ? app_id : "";
}
void on_output_enter(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_output* output) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    if (auto* e = entry_of(s, handle)) e->pending_output = output;
}
void on_output_leave(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_output* output) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    // Only leaving the remembered output clears it. For a window that moves from A to B, an enter
    // of B followed by a leave of A keeps B.
    if (auto* e = entry_of(s, handle); e && e->pending_output == output) e->pending_output = nullptr;
}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    auto* e = entry_of(s, handle);
    if (!e) return;
    // The event carries the full set of states, not a difference, so a state missing from the
    // array is off and the flags must be cleared first.
    e->pending.activated = e->pending.fullscreen = e->pending.minimized = false;
    const auto* items = static_cast<const std::uint32_t*>(states->data);
    // The array's size is in bytes: 8 bytes are two states.
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
        switch (items[i]) {
            case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED: e->pending.activated = true; break;
            case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN: e->pending.fullscreen = true; break;
            case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED: e->pending.minimized = true; break;
            default: break;
        }
    }
}
// Publishes what has gathered since the last done. Pending is kept afterwards, not cleared,
// because the next batch may bring only a title and the rest must still hold.
void on_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    auto* e = entry_of(s, handle);
    if (!e) return;
    e->output = e->pending_output;
    // The placement is worked out here, from what the outputs have told so far, and takes part in
    // the comparison below.
    e->pending.output = s->placement_of(e->output);
    // A done that changes nothing leaves the generation alone, so waiters are not woken for it.
    if (e->told == e->pending) return;
    e->told = e->pending;
    s->bump();
}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    // Erasing and destroying happen under one hold of the lock, so activate cannot find the handle
    // in the map and then send on a destroyed one.
    s->entries.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    s->bump();
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
// The order is that of the protocol's events. Parent needs its empty handler, since libwayland
// aborts the program on an event whose handler is null and version 3 of the manager can send it.
const zwlr_foreign_toplevel_handle_v1_listener kHandleListener{on_title, on_app_id, on_output_enter, on_output_leave,
                                                                on_state, on_done, on_closed, on_parent};

// ---- the manager's ----

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    State::Entry entry;
    // Both copies get the serial, as on_done overwrites told with pending whole.
    entry.told.serial = entry.pending.serial = s->next_serial++;
    s->entries.emplace(handle, std::move(entry));
    // Attached within the callback that brings the handle, before its own events are dispatched;
    // libwayland drops events of an object that has no listener. The generation is left for
    // on_done to move.
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, s);
}
void on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    // The compositor will announce no more windows, so from here on toplevels gives an empty list
    // and wait_past returns at once.
    s->offered = false;
    s->bump();
}
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener{on_toplevel, on_finished};

// ---- the outputs' ----

void on_geometry(void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    auto& o = s->outputs[output];
    o.x = x;
    o.y = y;
}
void on_mode(void* data, wl_output* output, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t) {
    // An output may also announce modes it is not using, which would overwrite the size in use.
    if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    auto& o = s->outputs[output];
    o.width = width;
    o.height = height;
}
void on_output_done(void*, wl_output*) {}
void on_scale(void* data, wl_output* output, std::int32_t factor) {
    auto* s = static_cast<State*>(data);
    std::lock_guard guard(s->lock);
    s->outputs[output].scale = factor;
}
// The two null entries are name and description, which come with version 4. Binding at version 2
// at most is what keeps them from being called, so raising kOutputVersion that far needs handlers
// here first.
const wl_output_listener kOutputListener{on_geometry, on_mode, on_output_done, on_scale, nullptr, nullptr};

// ---- the registry's ----

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* s = static_cast<State*>(data);
    // Read without the lock because only the thread, on which this callback runs, writes the
    // manager. Storing it further down takes the lock, as activate and its like read the state
    // from other threads.
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !s->manager) {
        // Asking for a higher version than the compositor offers is a protocol error that ends the
        // connection, hence the smaller of the two.
        auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, kManagerVersion)));
        zwlr_foreign_toplevel_manager_v1_add_listener(manager, &kManagerListener, s);
        std::lock_guard guard(s->lock);
        s->manager = manager;
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
        // The seat is only passed along in activate, for which version 1 will do. It has no
        // listener, so its events are dropped.
        auto* seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        std::lock_guard guard(s->lock);
        s->seat = seat;
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto* output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, kOutputVersion)));
        wl_output_add_listener(output, &kOutputListener, s);
        std::lock_guard guard(s->lock);
        s->outputs.emplace(output, State::Output{});
    }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// data is the flag of the round in run that asked for the sync. The callback fires once, so it is
// destroyed here.
void on_synced(void* data, wl_callback* callback, std::uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}
const wl_callback_listener kSyncListener{on_synced};

// One read of the compositor's events, waiting at most `timeout_ms` (-1:
// until one comes or the thread is woken). -1: the connection failed.
int dispatch_once(wl_display* display, int wake, int timeout_ms) {
    // Preparing fails while events are still queued, and those must be dispatched before new ones
    // are read. Once it succeeds, every way out has to read or cancel, or a later read on this
    // display could block.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return -1;
    }
    // Requests must go out before the sleep, or the compositor would have nothing to answer.
    // EAGAIN means its socket is full: the rest stays buffered for a later flush.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return -1;
    }
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0) {
        wl_display_cancel_read(display);
        // A timeout or a signal is no failure; the caller simply goes round again.
        return n < 0 && errno != EINTR ? -1 : 0;
    }
    // Errors and hang-ups are sent into the read as well, which then reports the failure.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display) < 0) return -1;
    } else {
        wl_display_cancel_read(display);
    }
    // Also 1 when only wake fired, so callers check stopping after each return. The eventfd is not
    // drained here: once written, it ends every later poll at once.
    return wl_display_dispatch_pending(display) < 0 ? -1 : 1;
}

std::string connection_error(wl_display* display) {
    const int error = wl_display_get_error(display);
    return error != 0 ? std::strerror(error) : std::string("the compositor closed the connection");
}

}  // namespace

WaylandToplevels::WaylandToplevels(std::optional<std::string> sway_socket, std::chrono::milliseconds first_answer)
    : sway_socket_(std::move(sway_socket)), state_(std::make_shared<State>()) {
    // Made before the thread starts, since run hands it to poll from the first round on.
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(state_->lock);
    // first_done is set by a failed attempt too, so a missing compositor does not cost the full
    // wait. Running out of time only logs: the thread goes on and the list may still come.
    if (!state_->changed.wait_for(lock, first_answer, [&] { return state_->first_done; })) {
        log::warn(kLog, "the Wayland compositor did not tell its windows within {} ms; the focused native window "
                        "stays unknown until it does",
                  first_answer.count());
    }
}

// The thread may be asleep in either of two places, so both are woken: the condition variable for
// its pauses, the eventfd for poll.
WaylandToplevels::~WaylandToplevels() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    const std::uint64_t one = 1;
    if (state_->wake >= 0) (void)!::write(state_->wake, &one, sizeof(one));
    // Joined before the eventfd is closed, so the thread does not poll a closed descriptor or one
    // reused for something else.
    if (thread_.joinable()) thread_.join();
    if (state_->wake >= 0) ::close(state_->wake);
}

// Each pass of the loop is one connection: connect, fetch the globals and the list, follow the
// events until failure or stop, release everything, then pause. Only this thread dispatches
// events, so the listeners above run on it.
void WaylandToplevels::run() {
    State& s = *state_;
    bool said_missing = false;
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (s.stopping) return;
        }
        wl_display* display = wl_display_connect(nullptr);
        std::string failure;
        if (!display) {
            failure = "no Wayland compositor to connect to";
        } else {
            {
                std::lock_guard guard(s.lock);
                s.display = display;
            }
            wl_registry* registry = wl_display_get_registry(display);
            wl_registry_add_listener(registry, &kRegistryListener, &s);
            // Two syncs: the first brings the globals (and binds the
            // manager), the second the list the manager sends on its bind.
            bool ok = true;
            for (int round = 0; round < 2 && ok; ++round) {
                // Lives on this stack frame and is set from within dispatch_once on this same
                // thread, so it needs no lock.
                bool synced = false;
                wl_callback_add_listener(wl_display_sync(display), &kSyncListener, &synced);
                // One dispatch may bring only part of the answers, so it repeats until the sync
                // comes back, the connection fails or the object is being destroyed.
                while (!synced && ok) {
                    if (dispatch_once(display, s.wake, -1) < 0) ok = false;
                    std::lock_guard guard(s.lock);
                    if (s.stopping) ok = false;
                }
            }
            wl_registry_destroy(registry);
            if (!ok) {
                failure = connection_error(display);
            } else {
                bool has_manager = false;
                {
                    std::lock_guard guard(s.lock);
                    has_manager = s.manager != nullptr;
                    // Set only after the second round, so a reader who finds the list offered gets
                    // the windows of the first announcement together, not the few that had come by
                    // then.
                    s.offered = has_manager;
                    s.first_done = true;
                    s.bump();
                }
                if (!has_manager) {
                    if (!said_missing) {
                        log::info(kLog, "this Wayland compositor does not tell which window has the focus (no "
                                        "foreign-toplevel list)");
                    }
                    said_missing = true;
                    // Nothing to read: wait for the end of the run.
                    std::unique_lock lock(s.lock);
                    s.changed.wait(lock, [&] { return s.stopping; });
                } else {
                    while (dispatch_once(display, s.wake, -1) >= 0) {
                        std::lock_guard guard(s.lock);
                        if (s.stopping) break;
                    }
                    std::lock_guard guard(s.lock);
                    // Left empty when stopping, as the thread then returns before the warning that
                    // would print it.
                    if (!s.stopping) failure = connection_error(display);
                }
            }
        }
        // Let the connection go, with all it held.
        {
            std::lock_guard guard(s.lock);
            // The objects go before the disconnect further down, because they belong to the
            // display. The lock is held so that activate is not sending on one meanwhile.
            for (auto& [handle, entry] : s.entries) zwlr_foreign_toplevel_handle_v1_destroy(handle);
            s.entries.clear();
            for (auto& [output, facts] : s.outputs) wl_output_destroy(output);
            s.outputs.clear();
            if (s.manager) zwlr_foreign_toplevel_manager_v1_destroy(s.manager);
            if (s.seat) wl_seat_destroy(s.seat);
            s.manager = nullptr;
            s.seat = nullptr;
            s.display = nullptr;
            const bool was_offered = s.offered;
            s.offered = false;
            s.first_done = true;
            // Losing a list that readers had counts as a change; another failed attempt does not,
            // so the generation stands still while the compositor is away. The constructor still
            // has to hear of first_done, hence the separate notify below.
            if (was_offered) s.bump();
            s.changed.notify_all();
        }
        // Done outside the lock: s.display is already null, so activate refuses before it could
        // touch this connection.
        if (display) wl_display_disconnect(display);
        std::unique_lock lock(s.lock);
        if (s.stopping) return;
        log::warn(kLog, "the Wayland compositor's window list is lost ({}); the focused native window is unknown, "
                        "trying again in {} s",
                  failure, std::chrono::duration_cast<std::chrono::seconds>(kReconnectAfter).count());
        s.changed.wait_for(lock, kReconnectAfter, [&] { return s.stopping; });
    }
}

bool WaylandToplevels::tells() {
    std::lock_guard guard(state_->lock);
    return state_->offered;
}

std::vector<Toplevel> WaylandToplevels::toplevels() {
    std::lock_guard guard(state_->lock);
    std::vector<Toplevel> out;
    if (!state_->offered) return out;
    for (const auto& [handle, entry] : state_->entries) out.push_back(entry.told);
    // The map is ordered by handle address, which says nothing to a reader; serials give the order
    // in which the windows were announced.
    std::sort(out.begin(), out.end(), [](const Toplevel& a, const Toplevel& b) { return a.serial < b.serial; });
    return out;
}

std::uint64_t WaylandToplevels::generation() {
    std::lock_guard guard(state_->lock);
    return state_->generation;
}

// Success means the request was sent, not that the window has the focus: that shows later as a
// state event and a new generation.
Result<void> WaylandToplevels::activate(std::uint32_t serial) {
    std::lock_guard guard(state_->lock);
    if (!state_->offered || !state_->display) return fail("the Wayland compositor does not tell its windows");
    if (!state_->seat) return fail("the Wayland compositor offers no seat");
    for (auto& [handle, entry] : state_->entries) {
        if (entry.told.serial != serial) continue;
        zwlr_foreign_toplevel_handle_v1_activate(handle, state_->seat);
        // The request is only buffered until flushed, and the thread may be asleep in poll, so it
        // is sent from here. On EAGAIN the thread's next flush takes the rest.
        if (wl_display_flush(state_->display) < 0 && errno != EAGAIN) {
            return fail("the Wayland connection failed: " + connection_error(state_->display));
        }
        return {};
    }
    return fail("no such window: " + std::to_string(wayland_window_id(serial)));
}

// The lock is not taken, so a slow answer from sway does not hold up the event thread or other
// callers.
std::optional<std::uint32_t> WaylandToplevels::pid_of(const Toplevel& toplevel) {
    if (!sway_socket_) return std::nullopt;
    auto tree = sway_request(*sway_socket_, SwayMessage::GetTree, "");
    if (!tree) {
        log::warn(kLog, "sway's window tree could not be read: {}", tree.error());
        return std::nullopt;
    }
    return sway_tree_pid(*tree, toplevel);
}

// Pass a generation read before looking at the list: with 7 seen and 8 current it returns true
// without waiting, so a change in between is not missed. False means no list, no change in time,
// or the end of the run. Losing the list during the wait counts as a change and gives true.
bool WaylandToplevels::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->lock);
    if (!state_->offered) return false;
    return state_->changed.wait_for(lock, limit, [&] { return state_->generation != seen || state_->stopping; }) &&
           state_->generation != seen;
}

std::optional<std::uint32_t> sway_tree_pid(std::string_view tree_json, const Toplevel& toplevel) {
    const auto tree = nlohmann::json::parse(tree_json, nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    // A set of pids, not a count of windows: two matching windows of process 4100 still give 4100,
    // while matches in 4100 and 4200 leave the owner undecided and give nothing.
    std::set<std::uint32_t> pids;
    // Walks the tree with a stack of its own instead of recursion. The pointers are into tree,
    // which stays unchanged until the end.
    std::vector<const nlohmann::json*> pending{&tree};
    while (!pending.empty()) {
        const nlohmann::json& node = *pending.back();
        pending.pop_back();
        if (!node.is_object()) continue;
        const auto app_id = node.find("app_id");
        const auto name = node.find("name");
        const auto pid = node.find("pid");
        // The title must match exactly, so a window that was renamed between the event and sway's
        // answer is not found. Xwayland's windows are left out even if both names match.
        if (app_id != node.end() && app_id->is_string() && *app_id == toplevel.app_id && name != node.end() &&
            name->is_string() && *name == toplevel.title && pid != node.end() && pid->is_number_unsigned() &&
            node.value("shell", std::string()) != "xwayland") {
            pids.insert(pid->get<std::uint32_t>());
        }
        // Sway lists floating windows apart from tiled ones, so both arrays are followed.
        for (const char* children : {"nodes", "floating_nodes"}) {
            const auto list = node.find(children);
            if (list == node.end() || !list->is_array()) continue;
            for (const auto& child : *list) pending.push_back(&child);
        }
    }
    if (pids.size() != 1) return std::nullopt;
    return *pids.begin();
}

}  // namespace brimvale::platform::linux
