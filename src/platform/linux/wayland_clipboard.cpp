/*
 * Reads, watches and owns the Wayland clipboard and primary selection through a data-control
 * protocol, with one worker thread driving the connection. A public method gets the current
 * worker, posts a job to it and waits a bounded time for the result; between jobs the thread's
 * loop handles compositor events. Jobs that wait handle events as well, so the listener callbacks
 * may run in the middle of a job and change the offers, sources and counts. Content coming in is
 * read from an offer through a pipe, and content going out is written to readers piece by piece as
 * their pipes take it. The first failure sticks to a worker, which is then dropped and replaced
 * after a pause.
 */
#include "platform/linux/wayland_clipboard.hpp"
#include "platform/linux/thread_jobs.hpp"

#include "log/log.hpp"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {
// The interfaces of one of the two protocols, and what a connection binds.
namespace data_control {
struct Family {
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
    std::uint32_t primary_since;  // the version with the primary selection
};
// The last value decides has_primary(): the ext protocol has the primary selection from version 1,
// the wlroots one from version 2, so a wlroots manager bound at version 1 has none.
inline const Family kExt{&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                  &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface, 1};
inline const Family kWlr{&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                  &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface, 2};

// The globals a connection binds: the seat and the newer manager offered.
struct Globals {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    const Family* family = nullptr;
    std::uint32_t version = 0;

    // Leaves the display to the caller, who must disconnect it afterwards, since proxies have to
    // go before their connection. The nulled pointers make a second call do nothing. The wlroots
    // opcode serves both protocols because the assertions below hold them equal.
    void release() {
        if (manager) wl_proxy_marshal_flags(manager, ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY, nullptr,
                                            wl_proxy_get_version(manager), WL_MARSHAL_FLAG_DESTROY);
        if (seat) wl_seat_destroy(seat);
        manager = nullptr;
        seat = nullptr;
    }
};

}  // namespace data_control

namespace {

using data_control::Family;
using data_control::Globals;
using data_control::kExt;
using data_control::kWlr;

constexpr std::string_view kLog = "brimvale_lib::platform::linux::clipboard";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a caller waits for the thread; every wait of the thread itself
// ends sooner.
constexpr auto kCallBound = 4s;
// The compositor's answer to a round trip, one read from an owner, a whole
// snapshot.
constexpr auto kAnswerBound = 1500ms;
constexpr auto kReadBound = 1s;
// A snapshot reads several types in a row, so it has its own limit, kept under kCallBound: the
// thread gives up at 3 s while the caller still waits until 4 s.
constexpr auto kSnapshotDeadline = 3s;
// After a failed connection, calls fail at once for this long.
constexpr auto kRetryPause = 5s;
// 64 << 20 is 67,108,864 bytes, the limit for one type of one offer, not for a whole snapshot.
constexpr std::size_t kMaxItemBytes = 64u << 20;
constexpr std::string_view kHiddenHint = "x-kde-passwordManagerHint";
// The text types, the preferred first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// The two protocols have the same requests and events in the same order;
// one code path drives either through the interfaces of the one bound.
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE == EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY == EXT_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION == EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION == EXT_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION);
static_assert(ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY == EXT_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(ZWLR_DATA_CONTROL_SOURCE_V1_OFFER == EXT_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY == EXT_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE == EXT_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(ZWLR_DATA_CONTROL_OFFER_V1_DESTROY == EXT_DATA_CONTROL_OFFER_V1_DESTROY);

// Runs for each global the registry announces, in the compositor's order. The first seat is taken,
// at version 1, and the manager is chosen so that the announcement order of the two protocols does
// not matter.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* g = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat) {
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        return;
    }
    const Family* family = std::strcmp(interface, kExt.manager->name) == 0   ? &kExt
                           : std::strcmp(interface, kWlr.manager->name) == 0 ? &kWlr
                                                                             : nullptr;
    // The standard protocol wins over the wlroots one when both are there.
    if (!family || (g->family == &kExt)) return;
    // Reached when a wlroots manager was bound before the standard one was announced: the earlier
    // proxy is destroyed, or its pointer would be lost on the assignment below.
    if (g->manager) {
        wl_proxy_marshal_flags(g->manager, ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY, nullptr,
                               wl_proxy_get_version(g->manager), WL_MARSHAL_FLAG_DESTROY);
    }
    g->family = family;
    // Binding above what either side knows is a protocol error: if the compositor offers 3 and the
    // generated interface knows 2, version 2 is bound.
    g->version = std::min<std::uint32_t>(version, static_cast<std::uint32_t>(family->manager->version));
    g->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, family->manager, g->version));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The flag lives on the stack of the waiting function, which therefore destroys the callback
// before it returns, even when no answer came.
void on_callback_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kCallbackListener{on_callback_done};

// Clamped because poll() takes a negative timeout as "forever": a passed deadline gives 0 and
// returns at once. With 2.5 s left the answer is 1000, and the caller's loop comes round again for
// the rest.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Events and requests, waited for at most until `deadline`, with `extra`
// file descriptors polled beside the display; false when the connection
// failed. `serve` runs after every wake-up (the thread's own work).
bool pump(wl_display* display, Clock::time_point deadline, std::vector<pollfd>& extra,
          const std::function<void(std::vector<pollfd>&)>& add, const std::function<void(const std::vector<pollfd>&)>& serve) {
    // wl_display_prepare_read refuses while events are still queued, so they are dispatched first.
    // Once it succeeds, each path must end in either read_events or cancel_read.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
    }
    // EAGAIN means the socket is full for now; the remaining requests stay buffered for a later
    // flush.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
    }
    // The layout is the display, then `extra`, then what `add` appends: with one extra and two
    // writers these are entry 0, entry 1 and entries 2 to 3. The two offsets find the parts again
    // after poll().
    std::vector<pollfd> fds = {{wl_display_get_fd(display), POLLIN, 0}};
    const std::size_t first_extra = fds.size();
    fds.insert(fds.end(), extra.begin(), extra.end());
    const std::size_t first_added = fds.size();
    if (add) add(fds);
    const int n = poll(fds.data(), fds.size(), left_ms(deadline));
    // Errors and hang-ups also go to read_events, which reports the broken connection. On a
    // timeout or an interrupted poll the announced read is withdrawn instead.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display) < 0) return false;
    } else {
        wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return false;
    for (std::size_t i = 0; i < extra.size(); ++i) extra[i].revents = fds[first_extra + i].revents;
    // Runs after the dispatch, so callbacks may already have changed the list that `add` was built
    // from; whoever serves the entries has to match them again.
    if (serve) serve(std::vector<pollfd>(fds.begin() + static_cast<std::ptrdiff_t>(first_added), fds.end()));
    return wl_display_get_error(display) == 0;
}

// How a wait for the compositor ended.
enum class Answer { Done, Closed, Late };

// The registry's globals, bound within `deadline`.
Answer bind_globals(Globals& g, Clock::time_point deadline) {
    wl_registry* registry = wl_display_get_registry(g.display);
    wl_registry_add_listener(registry, &kRegistryListener, &g);
    bool done = false;
    // The compositor answers requests in order, so the answer to this sync comes after the
    // registry's first batch of globals. Once `done` is set, on_global has seen them all.
    wl_callback* sync = wl_display_sync(g.display);
    wl_callback_add_listener(sync, &kCallbackListener, &done);
    std::vector<pollfd> none;
    bool ok = true;
    while (ok && !done && Clock::now() < deadline) ok = pump(g.display, deadline, none, nullptr, nullptr);
    wl_callback_destroy(sync);
    wl_registry_destroy(registry);
    return !ok ? Answer::Closed : done ? Answer::Done : Answer::Late;
}

}  // namespace

ClipboardPath choose_clipboard_path(const SessionFacts& session, bool data_control_offered) {
    return session.wayland() && data_control_offered ? ClipboardPath::WaylandDataControl : ClipboardPath::X11;
}

// Probes over a connection of its own, closed again before returning. An answer later than `bound`
// counts as not offered, as does a compositor without a seat.
bool compositor_offers_data_control(std::chrono::milliseconds bound) {
    Globals g;
    g.display = wl_display_connect(nullptr);
    if (!g.display) return false;
    const bool offered = bind_globals(g, Clock::now() + bound) == Answer::Done && g.seat && g.manager;
    g.release();
    wl_display_disconnect(g.display);
    return offered;
}

// One connection with its thread. Other threads go through failure(), call() and the destructor;
// the functions in the jobs section touch protocol objects and maps without a lock and must
// therefore run on the thread, by way of call().
class WaylandClipboard::Worker {
public:
    // The values index selection_ and current_, and select() takes 1 - kind as the other
    // selection, so they must stay 0 and 1.
    enum Kind { kClipboard = 0, kPrimary = 1 };

    // Opens the socket here but leaves the binding of globals to the thread, so the constructor
    // does not wait for the compositor's answers. Without a display no thread starts, and the
    // stored failure makes call() return at once.
    Worker() {
        g_.display = wl_display_connect(nullptr);
        if (!g_.display) {
            failure_ = "no Wayland compositor to connect to";
            return;
        }
        thread_ = std::thread([this] { loop(); });
    }

    // The thread is joined before its state is touched from here. Then the protocol objects go,
    // children before the manager and seat, and the display last. Readers still being served are
    // cut off by closing their pipes.
    ~Worker() {
        stop_.store(true);
        jobs_.wake();
        if (thread_.joinable()) thread_.join();
        for (auto& w : writers_) close(w.fd);
        for (auto& [proxy, source] : sources_) destroy_source(proxy);
        for (auto& [proxy, types] : offers_) destroy_offer(proxy);
        if (device_) wl_proxy_marshal_flags(device_, ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY, nullptr,
                                            wl_proxy_get_version(device_), WL_MARSHAL_FLAG_DESTROY);
        g_.release();
        if (g_.display) wl_display_disconnect(g_.display);
    }

    // Why the worker cannot be used (empty: it can).
    std::string failure() {
        std::lock_guard g(state_lock_);
        return failure_;
    }

    // Runs `job` on the thread once it is connected, waiting at most
    // kCallBound.
    template <typename T>
    Result<T> call(std::function<Result<T>()> job) {
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::optional<Result<T>> result;
        };
        if (auto f = failure(); !f.empty()) return fail(f);
        // Shared between caller and job: a job that finishes after the caller gave up still has a
        // slot to write its result to.
        auto slot = std::make_shared<Slot>();
        jobs_.post([slot, job = std::move(job), this] {
            // Checked again on the thread, since the connection may have failed between posting
            // and running; the job is then skipped and the caller gets the reason.
            Result<T> r = failure().empty() ? job() : Result<T>(fail(failure()));
            std::lock_guard g2(slot->m);
            slot->result = std::move(r);
            slot->cv.notify_all();
        });
        std::unique_lock g(slot->m);
        // The predicate also covers a job that finished before this wait began. Running into the
        // bound fails the whole worker, not just this call, so the next call to worker() drops it.
        if (!slot->cv.wait_for(g, kCallBound, [&] { return slot->result.has_value(); })) {
            set_failure("the Wayland compositor did not answer in time");
            return fail(std::string("the Wayland compositor did not answer in time"));
        }
        return std::move(*slot->result);
    }

    // ---- jobs (the thread) ----

    Result<std::optional<std::string>> read_text(Kind kind) {
        // Our own selection is answered from memory, with no pipe and without raising handed_out_.
        // The preference list is the outer loop, so the order of the items does not matter.
        if (auto* own = owned(kind)) {
            for (const char* type : kTextTypes) {
                for (const auto& item : own->items) {
                    if (item.format == type) return std::optional<std::string>(item.bytes);
                }
            }
            return std::optional<std::string>{};
        }
        wl_proxy* offer = selection_[kind];
        if (!offer) return std::optional<std::string>{};
        const auto& types = offers_[offer];
        for (const char* type : kTextTypes) {
            // Skips types that are not on offer. The first match decides the outcome: if reading
            // it fails, the error is returned and no lesser type is tried. No match at all gives
            // an empty optional, as an empty clipboard does.
            if (std::find(types.begin(), types.end(), type) == types.end()) continue;
            auto bytes = receive(offer, type, Clock::now() + kReadBound);
            if (!bytes) return fail(bytes.error());
            return std::optional<std::string>(std::move(*bytes));
        }
        return std::optional<std::string>{};
    }

    Result<ClipboardContent> read_all() {
        ClipboardContent content;
        if (auto* own = owned(kClipboard)) {
            content.items = own->items;
            return content;
        }
        wl_proxy* offer = selection_[kClipboard];
        if (!offer) return content;
        const auto deadline = Clock::now() + kSnapshotDeadline;
        // A copy, because receive() handles events while it waits, and a new selection arriving
        // then erases entries of offers_.
        std::vector<std::string> types = offers_[offer];
        std::vector<std::string> seen;
        for (const auto& type : types) {
            // An owner may list a type twice; it is read once.
            if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
            seen.push_back(type);
            if (Clock::now() >= deadline) {
                log::debug(kLog, "clipboard snapshot cut short at {} (owner too slow)", type);
                break;
            }
            // A read gets one second or what the snapshot has left, whichever is less: one that
            // starts 2.4 s in has 0.6 s.
            auto bytes = receive(offer, type.c_str(), std::min(deadline, Clock::now() + kReadBound));
            if (!bytes) {
                // A type that cannot be read is left out and the others are still kept; only a
                // broken connection fails the whole snapshot.
                if (wl_display_get_error(g_.display) != 0) return fail(bytes.error());
                log::debug(kLog, "clipboard type {} not kept: {}", type, bytes.error());
                continue;
            }
            content.items.push_back({type, type, 8, std::move(*bytes)});
        }
        // An owner that answered nothing: its content is there but unknown.
        content.unreadable = content.items.empty() && !types.empty();
        return content;
    }

    Result<void> own(Kind kind, std::vector<ClipboardItem> items) {
        // Sending a request that the bound version does not have is a protocol error, which would
        // end the connection for the clipboard too.
        if (kind == kPrimary && !has_primary()) return fail("the compositor's clipboard protocol has no primary selection");
        // The trailing null is the placeholder that libwayland fills with the new object's id.
        auto* proxy = static_cast<wl_proxy*>(wl_proxy_marshal_flags(g_.manager, ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
                                                                    g_.family->source, wl_proxy_get_version(g_.manager), 0,
                                                                    nullptr));
        if (!proxy) return fail("the Wayland clipboard source could not be made");
        // On the heap because the listener keeps this address; moving the pointer into sources_
        // below leaves the object where it is.
        auto source = std::make_unique<Source>();
        source->items = std::move(items);
        source->worker = this;
        wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&kSourceListener)),
                              source.get());
        // The types have to be announced before the source is set as a selection; the protocol
        // forbids adding any later.
        for (const auto& item : source->items) {
            wl_proxy_marshal_flags(proxy, ZWLR_DATA_CONTROL_SOURCE_V1_OFFER, nullptr, wl_proxy_get_version(proxy), 0,
                                   item.format.c_str());
        }
        sources_[proxy] = std::move(source);
        wl_proxy_marshal_flags(device_,
                               kind == kPrimary ? ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION
                                                : ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION,
                               nullptr, wl_proxy_get_version(device_), 0, proxy);
        // Set before the round trip, during which the compositor cancels our previous source, if
        // any. cancelled() then finds the new proxy here and leaves it alone, and clears the entry
        // only if the new source itself is cancelled.
        current_[kind] = proxy;
        // Back from the compositor once it made the source the selection, so
        // the change is counted before the caller reads the count.
        if (auto r = roundtrip(); !r) return r;
        if (current_[kind] != proxy) return fail("the compositor gave the clipboard to another program at once");
        return {};
    }

    Result<void> clear(Kind kind) {
        // If another program owns the selection there is nothing of ours to clear, and its content
        // stays. Otherwise a null source unsets it; our source object remains in sources_ until
        // the compositor cancels it.
        if (!owned(kind)) return {};
        wl_proxy_marshal_flags(device_,
                               kind == kPrimary ? ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION
                                                : ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION,
                               nullptr, wl_proxy_get_version(device_), 0, nullptr);
        current_[kind] = nullptr;
        return roundtrip();
    }

    Result<std::uint64_t> count() {
        // Selection events already on their way are handled before the answer arrives, so they are
        // in the number returned. Only clipboard changes count, including one to an empty
        // clipboard; primary changes do not.
        if (auto r = roundtrip(); !r) return fail(r.error());
        return changes_;
    }

    Result<std::uint64_t> handed_out() {
        // Lets read requests that the compositor has already passed on reach serve() and be
        // counted first.
        if (auto r = roundtrip(); !r) return fail(r.error());
        return handed_out_;
    }

    bool has_primary() const { return g_.version >= g_.family->primary_since; }

private:
    struct Source {
        std::vector<ClipboardItem> items;
        Worker* worker = nullptr;
    };
    // Content written to a reader, as far as the pipe takes it.
    struct Writer {
        int fd;
        std::string bytes;
        std::size_t offset = 0;
    };

    // Listener tables laid out as the generated ones (objects as proxies).
    struct DeviceListener {
        void (*data_offer)(void*, wl_proxy*, wl_proxy*);
        void (*selection)(void*, wl_proxy*, wl_proxy*);
        void (*finished)(void*, wl_proxy*);
        void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
    };
    struct SourceListener {
        void (*send)(void*, wl_proxy*, const char*, std::int32_t);
        void (*cancelled)(void*, wl_proxy*);
    };
    struct OfferListener {
        void (*offer)(void*, wl_proxy*, const char*);
    };
    static_assert(sizeof(DeviceListener) == sizeof(zwlr_data_control_device_v1_listener));
    static_assert(sizeof(SourceListener) == sizeof(zwlr_data_control_source_v1_listener));
    static_assert(sizeof(OfferListener) == sizeof(zwlr_data_control_offer_v1_listener));

    // An offer is introduced before its types and before the selection that names it, so the empty
    // entry made here is filled by on_offer_type until select() takes it up.
    static void on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
        auto* w = static_cast<Worker*>(data);
        w->offers_[offer] = {};
        wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&kOfferListener)), w);
    }
    // A null offer means the clipboard is now empty. Our own sources come back through here as
    // well, which is how own() gets its change counted.
    static void on_selection(void* data, wl_proxy*, wl_proxy* offer) {
        auto* w = static_cast<Worker*>(data);
        w->select(kClipboard, offer);
        ++w->changes_;
    }
    static void on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
        static_cast<Worker*>(data)->select(kPrimary, offer);
    }
    static void on_finished(void* data, wl_proxy*) {
        static_cast<Worker*>(data)->set_failure("the Wayland compositor ended the clipboard device");
    }
    static void on_offer_type(void* data, wl_proxy* offer, const char* type) {
        auto* w = static_cast<Worker*>(data);
        if (auto it = w->offers_.find(offer); it != w->offers_.end() && type) it->second.emplace_back(type);
    }
    static void on_send(void* data, wl_proxy* proxy, const char* type, std::int32_t fd) {
        static_cast<Source*>(data)->worker->serve(proxy, type ? type : "", fd);
    }
    static void on_cancelled(void* data, wl_proxy* proxy) { static_cast<Source*>(data)->worker->cancelled(proxy); }

    static constexpr DeviceListener kDeviceListener{on_data_offer, on_selection, on_finished, on_primary_selection};
    static constexpr SourceListener kSourceListener{on_send, on_cancelled};
    static constexpr OfferListener kOfferListener{on_offer_type};

    Source* owned(Kind kind) {
        if (!current_[kind]) return nullptr;
        auto it = sources_.find(current_[kind]);
        return it == sources_.end() ? nullptr : it->second.get();
    }

    // The replaced offer is destroyed unless the other selection still refers to it; with kind 0
    // that is entry 1, and the reverse.
    void select(Kind kind, wl_proxy* offer) {
        wl_proxy* old = selection_[kind];
        selection_[kind] = offer;
        if (old && old != offer && old != selection_[1 - kind]) {
            destroy_offer(old);
            offers_.erase(old);
        }
    }

    void destroy_offer(wl_proxy* offer) {
        wl_proxy_marshal_flags(offer, ZWLR_DATA_CONTROL_OFFER_V1_DESTROY, nullptr, wl_proxy_get_version(offer),
                               WL_MARSHAL_FLAG_DESTROY);
    }

    void destroy_source(wl_proxy* source) {
        wl_proxy_marshal_flags(source, ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY, nullptr, wl_proxy_get_version(source),
                               WL_MARSHAL_FLAG_DESTROY);
    }

    // A reader asks for our content in `type`: it is written to `fd` as far
    // as the pipe takes it now, the rest as the reader reads.
    void serve(wl_proxy* proxy, const std::string& type, int fd) {
        // Takes over `fd`. A type we do not have closes it at once, so the reader sees end of file
        // instead of waiting. The source is looked up by proxy because it need not be the current
        // selection.
        auto it = sources_.find(proxy);
        const ClipboardItem* item = nullptr;
        if (it != sources_.end()) {
            for (const auto& i : it->second->items) {
                if (i.format == type) item = &i;
            }
        }
        if (!item) {
            close(fd);
            return;
        }
        // Asking for the hint is not taking the content, so it leaves the count alone.
        if (type != kHiddenHint) ++handed_out_;
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Holds its own copy of the bytes, so a slow reader can be served to the end even after
        // the source is cancelled and erased.
        writers_.push_back({fd, item->bytes, 0});
        write_some(writers_.back());
        writers_.erase(std::remove_if(writers_.begin(), writers_.end(), [](const Writer& w) { return w.fd < 0; }),
                       writers_.end());
    }

    // Writes what the pipe takes; closes the reader's end once done or gone.
    static void write_some(Writer& w) {
        // A full pipe returns with the descriptor open and the offset kept, and run_once() carries
        // on when the pipe has room. Empty content skips the loop and closes right away, which the
        // reader sees as an empty answer.
        while (w.offset < w.bytes.size()) {
            const ssize_t n = write(w.fd, w.bytes.data() + w.offset, w.bytes.size() - w.offset);
            if (n > 0) {
                w.offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            break;  // the reader went away
        }
        close(w.fd);
        // Marks the entry as finished; the callers erase entries marked this way after they have
        // gone through the list.
        w.fd = -1;
    }

    void cancelled(wl_proxy* proxy) {
        for (auto& current : current_) {
            if (current == proxy) current = nullptr;
        }
        destroy_source(proxy);
        sources_.erase(proxy);
    }

    // The content of `offer` in `type`, read until the owner closes its end.
    Result<std::string> receive(wl_proxy* offer, const char* type, Clock::time_point deadline) {
        int fds[2];
        // Non-blocking, so that an empty pipe hands control back to the event loop; close-on-exec
        // keeps the ends out of child processes.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
        wl_proxy_marshal_flags(offer, ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE, nullptr, wl_proxy_get_version(offer), 0, type,
                               fds[1]);
        // With our write end still open, read() would never report the end of the content.
        close(fds[1]);  // the request holds its own copy
        std::string bytes;
        std::vector<pollfd> extra = {{fds[0], POLLIN, 0}};
        // The request leaves with the flush inside run_once(), so the first read normally finds
        // nothing. From then on the loop alternates between emptying the pipe and waiting for
        // more. End of file means the content is complete.
        for (;;) {
            char buf[65536];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
                if (bytes.size() > kMaxItemBytes) {
                    close(fds[0]);
                    return fail("the clipboard content is larger than 64 MiB");
                }
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                close(fds[0]);
                return fail(std::string("reading the clipboard: ") + std::strerror(errno));
            }
            if (Clock::now() >= deadline) {
                close(fds[0]);
                return fail("the clipboard's owner did not answer in time");
            }
            if (!run_once(deadline, extra)) {
                close(fds[0]);
                return fail(failure_.empty() ? std::string("the Wayland compositor closed the connection") : failure_);
            }
        }
        close(fds[0]);
        return bytes;
    }

    // One round trip to the compositor, within kAnswerBound.
    Result<void> roundtrip() {
        // Not wl_display_roundtrip, which waits without a limit and would leave the readers of our
        // content unserved meanwhile. No answer within the bound fails the worker for good.
        bool done = false;
        wl_callback* sync = wl_display_sync(g_.display);
        wl_callback_add_listener(sync, &kCallbackListener, &done);
        const auto deadline = Clock::now() + kAnswerBound;
        std::vector<pollfd> none;
        bool ok = true;
        while (ok && !done && Clock::now() < deadline) ok = run_once(deadline, none);
        wl_callback_destroy(sync);
        if (!ok) return fail(failure_.empty() ? std::string("the Wayland compositor closed the connection") : failure_);
        if (!done) {
            set_failure("the Wayland compositor did not answer in time");
            return fail(failure_);
        }
        return {};
    }

    // One wait for the compositor, the readers of our content and `extra`.
    bool run_once(Clock::time_point deadline, std::vector<pollfd>& extra) {
        const bool ok = pump(
            g_.display, deadline, extra,
            [this](std::vector<pollfd>& fds) {
                for (const auto& w : writers_) fds.push_back({w.fd, POLLOUT, 0});
            },
            [this](const std::vector<pollfd>& ready) {
                // Entries line up with writers_ as they were before the dispatch, but serve() may
                // have added or erased some since. The descriptor is compared so that a shifted
                // entry is left for the next round.
                for (std::size_t i = 0; i < ready.size() && i < writers_.size(); ++i) {
                    if (ready[i].revents != 0 && writers_[i].fd == ready[i].fd) write_some(writers_[i]);
                }
                writers_.erase(std::remove_if(writers_.begin(), writers_.end(), [](const Writer& w) { return w.fd < 0; }),
                               writers_.end());
            });
        if (!ok && failure_.empty()) set_failure("the Wayland compositor closed the connection");
        return ok;
    }

    void set_failure(std::string why) {
        std::lock_guard g(state_lock_);
        // The first reason wins and is logged once; later ones are mostly its consequences.
        // Nothing in the worker clears it: recovery is a new worker.
        if (failure_.empty()) {
            log::warn(kLog, "Wayland clipboard: {}", why);
            failure_ = std::move(why);
        }
    }



    // Binds the globals and the seat's device, and takes in the selections.
    void connect() {
        if (const Answer a = bind_globals(g_, Clock::now() + kAnswerBound); a != Answer::Done) {
            set_failure(a == Answer::Closed ? "the Wayland compositor closed the connection"
                                            : "the Wayland compositor did not answer in time");
            return;
        }
        if (!g_.manager || !g_.seat) {
            set_failure("the Wayland compositor offers no clipboard control");
            return;
        }
        device_ = static_cast<wl_proxy*>(wl_proxy_marshal_flags(g_.manager, ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
                                                               g_.family->device, wl_proxy_get_version(g_.manager), 0,
                                                               nullptr, g_.seat));
        // The listener must be in place before the round trip, which delivers the current
        // selections. The first job therefore already sees what is on the clipboard.
        wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDeviceListener)),
                              this);
        if (roundtrip()) {
            log::info(kLog, "clipboard through the Wayland compositor ({})", g_.family->manager->name);
        }
    }

    void loop() {
        // A reader that closes its end early must not end the program: the
        // write answers EPIPE on this thread instead.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        connect();
        std::vector<pollfd> wake_fd = {{jobs_.wake_fd(), POLLIN, 0}};
        // Both waits below last at most a second, so a stop is noticed even without a wake-up.
        while (!stop_.load()) {
            jobs_.run();
            const timespec none{0, 0};
            // A blocked SIGPIPE stays pending on this thread. The zero timeout collects it without
            // waiting.
            while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
            }
            // After a failure the connection is left alone and the thread just sleeps until woken;
            // jobs still queued are run, and call() has them answer with the failure.
            if (!failure().empty()) {
                (void)poll(wake_fd.data(), 1, 1000);
            } else {
                (void)run_once(Clock::now() + 1s, wake_fd);
            }
            if (wake_fd[0].revents & POLLIN) jobs_.drain_wake();
            // Cleared because the same entry is handed to the next wait.
            wake_fd[0].revents = 0;
        }
    }

    Globals g_;
    wl_proxy* device_ = nullptr;
    std::map<wl_proxy*, std::vector<std::string>> offers_;  // each offer's types
    wl_proxy* selection_[2] = {nullptr, nullptr};          // the offers of the clipboard and primary now
    std::map<wl_proxy*, std::unique_ptr<Source>> sources_;
    wl_proxy* current_[2] = {nullptr, nullptr};  // our sources that are the selections now
    std::vector<Writer> writers_;
    // Both counts start at 0 with each worker, so values from before a reconnection cannot be
    // compared with later ones.
    std::uint64_t changes_ = 0;
    std::uint64_t handed_out_ = 0;

    std::mutex state_lock_;
    std::string failure_;
    ThreadJobs jobs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace {

// The same UTF-8 bytes are offered under each of the five text types, so a reader gets the same
// content whichever it asks for. With the hint there are six items.
std::vector<ClipboardItem> text_items(std::string_view utf8, bool hidden) {
    std::vector<ClipboardItem> items;
    for (const char* type : kTextTypes) items.push_back({type, type, 8, std::string(utf8)});
    // Clipboard managers that know this KDE hint keep content marked "secret" out of their
    // history.
    if (hidden) items.push_back({std::string(kHiddenHint), std::string(kHiddenHint), 8, "secret"});
    return items;
}

}  // namespace

WaylandClipboard::~WaylandClipboard() = default;

// Gives back the working connection or makes a new one, under lock_ so that concurrent callers
// share it. Callers hold a shared pointer, so a worker dropped here lives on until the last of
// them has finished its call.
Result<std::shared_ptr<WaylandClipboard::Worker>> WaylandClipboard::worker() {
    std::lock_guard g(lock_);
    if (worker_) {
        auto why = worker_->failure();
        if (why.empty()) return worker_;
        // A broken connection: dropped, and tried again after a pause.
        last_error_ = why;
        // The pause starts when a call notices the failure, not when it happened: noticed at 10 s,
        // calls fail with the stored reason until 15 s, this one included.
        retry_at_ = Clock::now() + kRetryPause;
        worker_.reset();
    }
    if (Clock::now() < retry_at_) return fail(last_error_);
    // A connection that cannot be opened still yields a worker. Its call() returns the reason, and
    // the next request starts the pause.
    worker_ = std::make_shared<Worker>();
    return worker_;
}

Result<std::optional<std::string>> WaylandClipboard::text() {
    auto w = worker();
    if (!w) return fail(w.error());
    // The raw pointer suffices: jobs run on the worker's own thread, which its destructor joins,
    // and `w` holds the worker during the call.
    return (*w)->call<std::optional<std::string>>([wp = w->get()] { return wp->read_text(Worker::kClipboard); });
}

Result<void> WaylandClipboard::set_text(std::string_view utf8, bool hidden) {
    auto w = worker();
    if (!w) return fail(w.error());
    // The items are built before posting, since a job that outlasts the caller's wait could no
    // longer rely on the text behind `utf8`.
    return (*w)->call<void>(
        [wp = w->get(), items = text_items(utf8, hidden)] { return wp->own(Worker::kClipboard, items); });
}

Result<std::uint64_t> WaylandClipboard::change_count() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<std::uint64_t>([wp = w->get()] { return wp->count(); });
}

Result<std::optional<std::string>> WaylandClipboard::primary_text() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<std::optional<std::string>>([wp = w->get()]() -> Result<std::optional<std::string>> {
        // Asked inside the job because the protocol version is known only after the thread has
        // bound the globals.
        if (!wp->has_primary()) return unsupported();
        return wp->read_text(Worker::kPrimary);
    });
}

Result<void> WaylandClipboard::set_primary_text(std::string_view utf8) {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<void>([wp = w->get(), items = text_items(utf8, false)]() -> Result<void> {
        if (!wp->has_primary()) return unsupported();
        return wp->own(Worker::kPrimary, items);
    });
}

Result<void> WaylandClipboard::release_primary() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<void>([wp = w->get()] { return wp->clear(Worker::kPrimary); });
}

// The argument is not used; the number covers what this worker has handed out since it started,
// for both selections.
Result<std::uint64_t> WaylandClipboard::handed_out_count(std::uint64_t) {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<std::uint64_t>([wp = w->get()] { return wp->handed_out(); });
}

Result<ClipboardContent> WaylandClipboard::snapshot() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<ClipboardContent>([wp = w->get()] { return wp->read_all(); });
}

Result<void> WaylandClipboard::restore(const ClipboardContent& content, bool hidden) {
    // Empty content changes nothing: whatever is on the clipboard stays there.
    if (content.empty()) return {};
    auto w = worker();
    if (!w) return fail(w.error());
    auto items = content.items;
    const bool has_hint =
        std::any_of(items.begin(), items.end(), [](const ClipboardItem& i) { return i.format == kHiddenHint; });
    // Added only if the saved content does not already carry the hint, so the type is not offered
    // twice. A hint that was saved goes back even when `hidden` is false.
    if (hidden && !has_hint) items.push_back({std::string(kHiddenHint), std::string(kHiddenHint), 8, "secret"});
    return (*w)->call<void>([wp = w->get(), items = std::move(items)] { return wp->own(Worker::kClipboard, items); });
}

}  // namespace brimvale::platform::linux
