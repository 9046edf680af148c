/*
 * Reads, owns and hands out the X11 CLIPBOARD and PRIMARY selections. The public methods get the
 * one Worker, opened at first use, and pass it a job through Worker::call, which waits for the
 * result; jobs and X events run on the Worker's own thread, so the selection state needs no lock.
 * While a job waits for another program, wait_for goes on handling other events, so requests for
 * our own content are still served. Content we own is kept as a list of items that serve() writes
 * into the requestor's window, large ones in chunks. Counters record clipboard changes, items
 * handed out and, per client, items taken.
 */
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/thread_jobs.hpp"

#include "log/log.hpp"
#include "platform/linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// The connection's resource-id mask, which tells the client part of an id.
#include <X11/Xlibint.h>
#undef min
#undef max

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::clipboard";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a caller waits for the clipboard thread; a snapshot of a slow
// owner is cut short well before this by its own deadlines.
constexpr auto kCallBound = 5s;
// One conversion by the owner, and a whole snapshot.
constexpr auto kConvertTimeout = 1s;
// An owner that answers nothing costs one second per conversion, so three of them use up the
// snapshot, still two seconds inside kCallBound.
constexpr auto kSnapshotDeadline = 3s;
// Targets that describe the selection instead of holding content.
constexpr const char* kMetaTargets[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                        "INSERT_PROPERTY", "INSERT_SELECTION", "_GTK_TEXT_BUFFER_CONTENTS"};
// Snapshot items above this are left out (a restore never holds more).
constexpr std::size_t kMaxItemBytes = 64u << 20;
// A convention from KDE: clipboard managers that honour it leave content offered with the value
// "secret" out of their history.
constexpr std::string_view kHiddenHint = "x-kde-passwordManagerHint";

// The bytes are a copy, so a transfer under way finishes with the content it began with even when
// the selection changes meanwhile.
struct Outgoing {  // one INCR transfer to a requestor
    Window requestor;
    Atom property;
    Atom type;
    std::string bytes;
    // The next byte to send; once it equals the size, the next chunk is the empty one that ends
    // the transfer.
    std::size_t offset = 0;
};

// Our text written into a requestor's property, not yet taken: the reader
// deletes the property once it has read it.
struct Unread {
    Window requestor;
    Atom property;
    XID client;  // the client part of the requestor's id
};
// Answers whose property nobody deletes (a request naming a window whose
// program never asked) are forgotten beyond this many.
constexpr std::size_t kMaxUnread = 64;

}  // namespace

class X11Clipboard::Worker {
public:
    // Does all its X calls before the thread starts, and the destructor does its own after the
    // thread has ended, so d_ is used by one thread at a time.
    explicit Worker(Display* display) : d_(display) {
        root_ = DefaultRootWindow(d_);
        // Never mapped, so it does not show on the screen: it exists to own selections and to
        // receive converted data as properties.
        w_ = XCreateSimpleWindow(d_, root_, -10, -10, 1, 1, 0, 0, 0);
        // server_time() and the chunked part of convert() both wait for property changes on this
        // window and would time out without this.
        XSelectInput(d_, w_, PropertyChangeMask);
        clipboard_ = atom("CLIPBOARD");
        primary_ = XA_PRIMARY;
        targets_ = atom("TARGETS");
        multiple_ = atom("MULTIPLE");
        timestamp_ = atom("TIMESTAMP");
        incr_ = atom("INCR");
        utf8_ = atom("UTF8_STRING");
        prop_ = atom("BRIMVALE_CLIPBOARD");
        stamp_ = atom("BRIMVALE_TIMESTAMP");
        // Ids made by one client share the bits outside the resource mask. With a mask of
        // 0x1fffff, windows 0x2400007 and 0x2400abc both reduce to 0x2400000.
        client_bits_ = ~static_cast<XID>(reinterpret_cast<_XDisplay*>(d_)->resource_mask);
        int error_base = 0;
        if (XFixesQueryExtension(d_, &fixes_event_, &error_base)) {
            // The server reports our own takeovers as well as those of others, which is why own()
            // does not count when XFixes is there.
            XFixesSelectSelectionInput(d_, w_, clipboard_,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            has_fixes_ = true;
        } else {
            log::warn(kLog, "XFixes missing: changes by other programs are not counted");
        }
        // The extended size is 0 when the server lacks big requests. Both sizes are in units of 4
        // bytes: 65535 units give 262140, less 1024 left for the request itself, so 261116 bytes;
        // larger limits are capped at 256 KiB.
        const long max_request = XExtendedMaxRequestSize(d_) ? XExtendedMaxRequestSize(d_) : XMaxRequestSize(d_);
        chunk_ = std::min<std::size_t>(static_cast<std::size_t>(max_request) * 4 - 1024, 256u * 1024);
        XFlush(d_);
        thread_ = std::thread([this] { loop(); });
    }

    ~Worker() {
        stop_.store(true);
        // Ends the loop's poll at once instead of after its timeout of up to 200 ms.
        jobs_.wake();
        if (thread_.joinable()) thread_.join();
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }

    // Runs `job` on the clipboard thread and waits, at most kCallBound.
    template <typename T>
    Result<T> call(std::function<Result<T>()> job) {
        // Shared by the caller and the job: a caller that has given up may be gone when the job
        // writes its result, and the shared pointer keeps the slot alive until then.
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::optional<Result<T>> result;
        };
        auto slot = std::make_shared<Slot>();
        jobs_.post([slot, job = std::move(job)] {
            // Runs without the slot's lock, so the caller can wake and give up while a slow job is
            // still at work.
            auto r = job();
            std::lock_guard g2(slot->m);
            slot->result = std::move(r);
            slot->cv.notify_all();
        });
        std::unique_lock g(slot->m);
        // Giving up cancels nothing: the job keeps its place in the queue and its result is
        // dropped with the slot.
        if (!slot->cv.wait_for(g, kCallBound, [&] { return slot->result.has_value(); })) {
            return fail("the clipboard service did not answer in time");
        }
        return std::move(*slot->result);
    }

    // ---- jobs (clipboard thread) ----

    Result<std::optional<std::string>> read_text() {
        // No owner and an owner without text both give an empty optional; failures are left to the
        // callers around this.
        const Window owner = XGetSelectionOwner(d_, clipboard_);
        if (owner == None) return std::optional<std::string>{};
        if (owner == w_) {
            // Our own content is answered from memory. A conversion would go through serve() and
            // count this read as content handed out.
            for (const auto& item : owned_) {
                if (item.format == kClipboardTextFormat) return std::optional<std::string>(item.bytes);
            }
            return std::optional<std::string>{};
        }
        return convert_text(clipboard_);
    }

    Result<std::optional<std::string>> read_primary_text() {
        const Window owner = XGetSelectionOwner(d_, primary_);
        if (owner == None) return std::optional<std::string>{};
        if (owner == w_) {
            if (owned_primary_.empty()) return std::optional<std::string>{};
            // text_items puts the UTF-8 form first, so the front item is the text itself.
            return std::optional<std::string>(owned_primary_.front().bytes);
        }
        return convert_text(primary_);
    }

    // True while no X11 window holds the keyboard focus: the window
    // manager's active window is none (or, without one, the input focus is).
    bool no_x11_window_focused() {
        // A focus window can vanish between calls; the trap keeps such an X error from reaching
        // Xlib's default handler, which ends the program.
        platform::linux::X11ErrorTrap trap(d_);
        Atom type = None;
        int format = 0;
        unsigned long nitems = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, root_, atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format, &nitems,
                               &after, &data) == Success &&
            type == XA_WINDOW && format == 32 && nitems == 1 && data) {
            // Xlib returns 32-bit property data as an array of longs, 8 bytes each on 64-bit
            // Linux, so the id is read as a long.
            const Window active = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
            XFree(data);
            return active == None;
        }
        // Reached when the window manager does not publish the property in the expected form; the
        // input focus decides instead.
        if (data) XFree(data);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        // An X error counts as no X11 focus, so under Xwayland the read is refused rather than
        // answered with what may be the wrong clipboard.
        if (trap.check()) return true;
        return focus == None || focus == PointerRoot || focus == root_;
    }

    // Focus is looked at under Xwayland alone; on a plain X11 session this is the same as
    // read_text().
    Result<std::optional<std::string>> read_text_for_focused_window(bool xwayland) {
        if (xwayland && no_x11_window_focused()) {
            return fail("a window outside X11 has the focus: its clipboard is the compositor's, which this program "
                        "cannot read");
        }
        return read_text();
    }

    // Asks the owner for its list of targets, then converts them one after another. No owner gives
    // empty content, while an owner that gave nothing usable gives empty content marked
    // unreadable.
    Result<ClipboardContent> read_all() {
        ClipboardContent content;
        const Window owner = XGetSelectionOwner(d_, clipboard_);
        if (owner == None) return content;
        if (owner == w_) {
            content.items = owned_;
            return content;
        }
        const auto deadline = Clock::now() + kSnapshotDeadline;
        std::vector<Atom> targets;
        if (auto list = convert(clipboard_, targets_, std::min(deadline, Clock::now() + kConvertTimeout));
            list && list->bits == 32) {
            // read_property packs each 32-bit value into 4 bytes, so a list of 12 bytes names
            // three targets.
            const auto n = list->bytes.size() / 4;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t v = 0;
                std::memcpy(&v, list->bytes.data() + i * 4, 4);
                targets.push_back(static_cast<Atom>(v));
            }
        } else {
            targets.push_back(utf8_);  // an owner without TARGETS: try the text
        }
        std::vector<Atom> seen;
        for (Atom t : targets) {
            // An owner may list a target twice; converting it again would spend the deadline on a
            // duplicate item.
            if (t == None || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
            seen.push_back(t);
            const std::string name = atom_name(t);
            // The name is empty when the server rejected the atom, as an owner can put any number
            // into its list.
            if (name.empty() || is_meta(name)) continue;
            // Keeps the items read so far: a snapshot cut short is still returned as a success.
            if (Clock::now() >= deadline) {
                log::debug(kLog, "clipboard snapshot cut short at {} (owner too slow)", name);
                break;
            }
            auto item = convert(clipboard_, t, std::min(deadline, Clock::now() + kConvertTimeout));
            if (!item) continue;  // refused or timed out: not restorable
            if (item->bytes.size() > kMaxItemBytes) continue;
            // The format is the target asked for, the type is what the owner answered with, and
            // they can differ: TEXT is often answered as STRING. serve() matches requests by the
            // format and writes the type.
            item->format = name;
            content.items.push_back(std::move(*item));
        }
        // An owner that answered nothing: its content is there but unknown.
        content.unreadable = content.items.empty();
        return content;
    }

    // Takes CLIPBOARD with a real server time, because the server ignores a takeover whose time is
    // earlier than the current owner's.
    Result<void> own(std::vector<ClipboardItem> items) {
        const Time when = server_time();
        XSetSelectionOwner(d_, clipboard_, w_, when);
        // The takeover request has no reply of its own, so asking for the owner is how a refusal
        // is noticed. A failure leaves the stored items as they were.
        if (XGetSelectionOwner(d_, clipboard_) != w_) return fail("could not take the clipboard selection");
        // No event is handled between the takeover and this line, so no request can be answered
        // from the former items.
        owned_ = std::move(items);
        owned_time_ = when;
        owning_ = true;
        // With XFixes the server's notice of this takeover raises the count in handle(); adding
        // here too would count it twice.
        if (!has_fixes_) ++changes_;
        return {};
    }

    // Works as own() does for the other selection, but leaves changes_ alone, which counts
    // CLIPBOARD only.
    Result<void> own_primary(std::vector<ClipboardItem> items) {
        const Time when = server_time();
        XSetSelectionOwner(d_, primary_, w_, when);
        if (XGetSelectionOwner(d_, primary_) != w_) return fail("could not take the PRIMARY selection");
        owned_primary_ = std::move(items);
        primary_time_ = when;
        owning_primary_ = true;
        return {};
    }

    Result<void> give_up_primary() {
        // Asks the server first, so that a selection another program has taken in the meantime is
        // not cleared.
        if (owning_primary_ && XGetSelectionOwner(d_, primary_) == w_) XSetSelectionOwner(d_, primary_, None, server_time());
        owning_primary_ = false;
        owned_primary_.clear();
        // Waits until the server has processed the release, so a caller that pastes next does not
        // meet the old owner.
        XSync(d_, False);
        return {};
    }

    Result<std::uint64_t> count() {
        // Brings in every event the server has sent up to now; drain() then handles them, so the
        // number returned includes those changes.
        XSync(d_, False);
        drain(nullptr);
        return changes_;
    }

    // The two answers count different moments: for window 0, items written for any requestor; for
    // a given window, items its client has taken, known by the deletion of the property.
    Result<std::uint64_t> handed_out(std::uint64_t reader_window) {
        XSync(d_, False);
        drain(nullptr);
        if (reader_window == 0) return handed_out_;
        // Any window of the client will do, since the id is reduced to its client part, the key
        // serve() noted.
        const auto it = handed_to_.find(static_cast<XID>(reader_window) & client_bits_);
        return it == handed_to_.end() ? std::uint64_t{0} : it->second;
    }

    // ---- the loop ----

    void loop() {
        const int xfd = ConnectionNumber(d_);
        while (!stop_.load()) {
            jobs_.run();
            drain(nullptr);
            pollfd fds[2] = {{xfd, POLLIN, 0}, {jobs_.wake_fd(), POLLIN, 0}};
            // Xlib may have read events into its own queue already, where poll on the socket
            // cannot see them. XPending also flushes requests still waiting to be sent.
            if (XPending(d_) > 0) continue;
            // The second entry is polled only when there is a wake descriptor; without one the 200
            // ms limit bounds how long a job or a stop waits.
            if (poll(fds, jobs_.wake_fd() >= 0 ? 2 : 1, 200) > 0 && (fds[1].revents & POLLIN)) jobs_.drain_wake();
        }
    }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    // Asking for the name of an unknown atom is an X error; it is trapped and gives an empty name.
    std::string atom_name(Atom a) {
        platform::linux::X11ErrorTrap trap(d_);
        char* n = XGetAtomName(d_, a);
        std::string out = n ? n : "";
        if (n) XFree(n);
        if (trap.check()) return {};
        return out;
    }

    static bool is_meta(const std::string& name) {
        return std::any_of(std::begin(kMetaTargets), std::end(kMetaTargets), [&](const char* m) { return name == m; });
    }

    static std::string latin1_to_utf8(const std::string& in) {
        std::string out;
        for (unsigned char c : in) {
            if (c < 0x80) out.push_back(static_cast<char>(c));
            else {
                // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough:
                // 0xE9 becomes 0xC3 0xA9.
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }



    // Handles every queued event; stops early and answers the first event
    // `wanted` accepts (nullptr: handle everything).
    std::optional<XEvent> drain(const std::function<bool(const XEvent&)>& wanted) {
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            // A wanted event goes to the waiting caller and skips handle(); those behind it stay
            // queued.
            if (wanted && wanted(ev)) return ev;
            handle(ev);
        }
        return std::nullopt;
    }

    // Waits for an event `wanted` accepts, serving everything else meanwhile.
    std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted, Clock::time_point deadline) {
        const int xfd = ConnectionNumber(d_);
        for (;;) {
            // Looks at the queue before the clock, so an event that has already arrived is found
            // even at the deadline.
            if (auto ev = drain(wanted)) return ev;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{xfd, POLLIN, 0};
            (void)poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    // A server timestamp for taking ownership: the time of a property change
    // on our own window (CurrentTime is discouraged by the conventions).
    Time server_time() {
        unsigned char nothing = 0;
        // Appending nothing leaves the property as it is but still makes the server send a
        // PropertyNotify carrying its current time.
        XChangeProperty(d_, w_, stamp_, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XFlush(d_);
        auto ev = wait_for(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == stamp_;
            },
            Clock::now() + 1s);
        // After a second without an answer the takeover goes ahead with CurrentTime rather than
        // failing.
        return ev ? ev->xproperty.time : CurrentTime;
    }

    // Reads our property after a conversion; 32-bit data comes back as longs.
    std::optional<ClipboardItem> read_property(bool& incr) {
        Atom type = None;
        int format = 0;
        unsigned long nitems = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in units of 4 bytes, close to 2 GiB, so the whole property comes in one
        // read. Reading also deletes it, which in an incremental transfer asks the owner for the
        // next chunk.
        if (XGetWindowProperty(d_, w_, prop_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &nitems, &after,
                               &data) != Success) {
            return std::nullopt;
        }
        ClipboardItem item;
        // A property of type INCR holds a size, not content; the caller then collects the chunks.
        incr = type == incr_;
        item.type = type == None ? "" : atom_name(type);
        item.bits = format;
        if (data) {
            if (format == 8) {
                item.bytes.assign(reinterpret_cast<char*>(data), nitems);
            } else if (format == 16) {
                item.bytes.assign(reinterpret_cast<char*>(data), nitems * sizeof(short));
            } else if (format == 32) {
                const long* longs = reinterpret_cast<const long*>(data);
                item.bytes.resize(nitems * 4);
                for (unsigned long i = 0; i < nitems; ++i) {
                    // Keeps the low 32 bits of each long: two atoms take 16 bytes in Xlib's buffer
                    // on 64-bit Linux and 8 in the item. put() does the reverse.
                    const auto v = static_cast<std::uint32_t>(longs[i]);
                    std::memcpy(item.bytes.data() + i * 4, &v, 4);
                }
            }
            XFree(data);
        }
        return item;
    }

    // The text of another program's `selection`, UTF-8 or Latin-1.
    std::optional<std::string> convert_text(Atom selection) {
        // Shared by both attempts: an owner that ignores the first request leaves no time for the
        // second, so the call takes about a second at most.
        const auto deadline = Clock::now() + kConvertTimeout;
        if (auto item = convert(selection, utf8_, deadline)) return item->bytes;
        if (auto item = convert(selection, XA_STRING, deadline)) return latin1_to_utf8(item->bytes);
        return std::nullopt;
    }

    // Asks the owner of `selection` for `target`; nothing when refused or too slow.
    std::optional<ClipboardItem> convert(Atom selection, Atom target, Clock::time_point deadline) {
        // Clears what a late answer to an earlier, timed-out conversion may have left, so it is
        // not read as the answer to this one.
        XDeleteProperty(d_, w_, prop_);
        XConvertSelection(d_, selection, target, prop_, w_, CurrentTime);
        XFlush(d_);
        auto ev = wait_for(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == w_ && e.xselection.selection == selection;
            },
            deadline);
        // An owner refuses a target by sending the notice with no property.
        if (!ev || ev->xselection.property == None) return std::nullopt;
        bool incr = false;
        auto first = read_property(incr);
        if (!first) return std::nullopt;
        if (!incr) return first;
        // INCR: each chunk arrives as a new value of the property, which we
        // delete to ask for the next; an empty chunk ends the transfer.
        ClipboardItem whole;
        bool typed = false;
        for (;;) {
            auto next = wait_for(
                [&](const XEvent& e) {
                    // Our own deletions raise PropertyNotify on this window as well; only a new
                    // value means that a chunk has arrived.
                    return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == prop_ &&
                           e.xproperty.state == PropertyNewValue;
                },
                deadline);
            if (!next) return std::nullopt;
            bool again = false;
            auto chunk = read_property(again);
            if (!chunk) return std::nullopt;
            // The property that announced the transfer had the type INCR, so the real type and
            // width come from the first chunk that carries one.
            if (!typed && !chunk->type.empty()) {
                whole.type = chunk->type;
                whole.bits = chunk->bits;
                typed = true;
            }
            if (chunk->bytes.empty()) break;
            whole.bytes += chunk->bytes;
            // Checked after each chunk, so an endless transfer stops soon after 64 MiB; one
            // deadline also covers all the chunks together.
            if (whole.bytes.size() > kMaxItemBytes) return std::nullopt;
        }
        return whole;
    }

    void handle(const XEvent& ev) {
        // The server assigns extension event numbers at run time, so this one cannot be a case of
        // the switch.
        if (has_fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
            const auto* n = reinterpret_cast<const XFixesSelectionNotifyEvent*>(&ev);
            if (n->selection == clipboard_) ++changes_;
            return;
        }
        switch (ev.type) {
            case SelectionRequest: serve(ev.xselectionrequest); break;
            case SelectionClear:
                if (ev.xselectionclear.selection == clipboard_) {
                    // Another program owns the selection now: serve() refuses requests from here
                    // on, and the items are freed.
                    owning_ = false;
                    owned_.clear();
                    if (!has_fixes_) ++changes_;
                } else if (ev.xselectionclear.selection == primary_) {
                    owning_primary_ = false;
                    owned_primary_.clear();
                }
                break;
            case PropertyNotify:
                if (ev.xproperty.state == PropertyDelete) {
                    // For a chunked item the first deletion, that of the size marker, already
                    // counts as taken; then the transfer sends its next chunk. taken() does
                    // nothing for a property it does not know.
                    taken(ev.xproperty.window, ev.xproperty.atom);
                    continue_outgoing(ev.xproperty.window, ev.xproperty.atom);
                }
                break;
            default: break;
        }
    }

    // Writes one property for a requestor; format 32 data goes out as longs.
    void put(Window requestor, Atom property, Atom type, int bits, const char* data, std::size_t bytes) {
        // Xlib expects format 32 data as longs, so 8 packed bytes become two longs before they are
        // sent.
        if (bits == 32) {
            std::vector<long> longs(bytes / 4);
            for (std::size_t i = 0; i < longs.size(); ++i) {
                std::uint32_t v = 0;
                std::memcpy(&v, data + i * 4, 4);
                longs[i] = static_cast<long>(v);
            }
            XChangeProperty(d_, requestor, property, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        } else {
            // XChangeProperty counts elements, not bytes: 4 bytes of format 16 are 2 elements.
            const int unit = bits == 16 ? 2 : 1;
            XChangeProperty(d_, requestor, property, type, bits == 16 ? 16 : 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data), static_cast<int>(bytes / unit));
        }
    }

    // Answers one request: writes the data into the requestor's property, then sends the notice
    // that makes the requestor read it. The notice goes out for a refusal too, without a property,
    // so the other side need not wait for a timeout.
    void serve(const XSelectionRequestEvent& req) {
        platform::linux::X11ErrorTrap trap(d_);  // the requestor may be gone
        // Old clients may leave the property out; the X conventions then use the target's atom as
        // the property.
        const Atom property = req.property == None ? req.target : req.property;
        bool ok = false;
        const bool clipboard = req.selection == clipboard_ && owning_;
        const bool primary = req.selection == primary_ && owning_primary_;
        if (clipboard || primary) {
            const std::vector<ClipboardItem>& owned = clipboard ? owned_ : owned_primary_;
            const Time owned_time = clipboard ? owned_time_ : primary_time_;
            if (req.target == targets_) {
                // The list names the two targets answered here besides the items, then the format
                // of each item. MULTIPLE is not listed, and a request for it is refused.
                std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
                for (const auto& item : owned) list.push_back(static_cast<long>(atom(item.format.c_str())));
                XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                ok = true;
            } else if (req.target == timestamp_) {
                long t = static_cast<long>(owned_time);
                XChangeProperty(d_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&t), 1);
                ok = true;
            } else if (req.target != multiple_) {
                const std::string name = atom_name(req.target);
                for (const auto& item : owned) {
                    if (item.format != name) continue;
                    // Our own text asked for by another program: a paste, or
                    // a clipboard manager's copy; the client tells them apart.
                    // Any client may name any window as the requestor, so the
                    // request alone proves nothing: it counts for the
                    // requestor's client once the property is deleted, which
                    // only the program that asked does (it alone gets our
                    // notice), after reading it.
                    const bool counted = item.format != kHiddenHint;
                    // Asking for the hint is not reading the text, so it leaves both counts alone.
                    if (counted) {
                        ++handed_out_;
                        // Selected before the property is written, so that its deletion cannot
                        // come too early to be noticed.
                        XSelectInput(d_, req.requestor, PropertyChangeMask);
                        // The oldest answer goes first, which keeps the list at 64 entries at
                        // most.
                        if (unread_.size() >= kMaxUnread) forget_unread(unread_.begin());
                        unread_.push_back({req.requestor, property, req.requestor & client_bits_});
                    }
                    const Atom type = item.type.empty() ? req.target : atom(item.type.c_str());
                    // Items of 16 or 32 bits are written whole whatever their size, as the chunks
                    // of continue_outgoing go out with 8 bits.
                    if (item.bits == 8 && item.bytes.size() > chunk_) {
                        // Too large for one request: incremental transfer.
                        XSelectInput(d_, req.requestor, PropertyChangeMask);
                        // The marker tells the reader how much to expect; its deletion makes
                        // continue_outgoing send the first chunk.
                        long size = static_cast<long>(item.bytes.size());
                        XChangeProperty(d_, req.requestor, property, incr_, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(&size), 1);
                        outgoing_.push_back({req.requestor, property, type, item.bytes, 0});
                    } else {
                        put(req.requestor, property, type, item.bits, item.bytes.data(), item.bytes.size());
                    }
                    ok = true;
                    break;
                }
            }
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d_;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.property = ok ? property : None;
        reply.xselection.time = req.time;
        XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
        // A requestor that has gone away is an everyday case and is just logged.
        if (auto e = trap.check()) log::debug(kLog, "clipboard request not served: {}", *e);
    }

    // The reader deleted the property we wrote our text into: it took it.
    void taken(Window requestor, Atom property) {
        // Matches the oldest entry for this window and property; deletions of properties that are
        // not ours find nothing and are ignored.
        auto it = std::find_if(unread_.begin(), unread_.end(),
                               [&](const Unread& u) { return u.requestor == requestor && u.property == property; });
        if (it == unread_.end()) return;
        ++handed_to_[it->client];
        forget_unread(it);
    }

    // Drops one answer not yet taken and stops watching its window when
    // nothing else of ours waits on it.
    void forget_unread(std::vector<Unread>::iterator it) {
        // Copied first, because erasing the entry invalidates the iterator.
        const Window requestor = it->requestor;
        unread_.erase(it);
        // One window can have several answers open, and a chunked transfer to it still needs to
        // see its deletions.
        const bool watched =
            std::any_of(unread_.begin(), unread_.end(), [&](const Unread& u) { return u.requestor == requestor; }) ||
            std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
        if (watched) return;
        platform::linux::X11ErrorTrap trap(d_);  // the window may be gone
        XSelectInput(d_, requestor, NoEventMask);
        (void)trap.check();
    }

    // Sends the next chunk of a transfer each time the reader deletes the last one, so the reader
    // sets the pace and the clipboard thread does not wait for it.
    void continue_outgoing(Window requestor, Atom property) {
        auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                               [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
        if (it == outgoing_.end()) return;
        platform::linux::X11ErrorTrap trap(d_);
        // With chunks of 262144 bytes, an item of 600000 goes out as 262144, 262144 and 75712,
        // then as an empty chunk.
        const std::size_t n = std::min(chunk_, it->bytes.size() - it->offset);
        put(requestor, property, it->type, 8, it->bytes.data() + it->offset, n);
        it->offset += n;
        if (n == 0) {  // the empty chunk just sent ends the transfer
            outgoing_.erase(it);
            const bool unread = std::any_of(unread_.begin(), unread_.end(),
                                            [&](const Unread& u) { return u.requestor == requestor; });
            if (!unread) XSelectInput(d_, requestor, NoEventMask);
        }
        if (auto e = trap.check()) {
            log::debug(kLog, "incremental clipboard transfer abandoned: {}", *e);
            // Searched again because the entry may have been erased just above; the error ends the
            // transfer, as the window is probably gone.
            auto gone = std::find_if(outgoing_.begin(), outgoing_.end(),
                                     [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
            if (gone != outgoing_.end()) outgoing_.erase(gone);
        }
    }

    Display* d_;
    Window root_ = 0, w_ = 0;
    Atom clipboard_ = 0, primary_ = 0, targets_ = 0, multiple_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0, prop_ = 0, stamp_ = 0;
    // Decides where clipboard changes are counted: in the XFixes notices when true, otherwise in
    // own() and when the selection is lost.
    bool has_fixes_ = false;
    int fixes_event_ = 0;
    // The most bytes of an 8-bit item written in one request; larger ones are sent in chunks.
    std::size_t chunk_ = 0;
    XID client_bits_ = 0;  // the bits of a resource id that name its client

    // Clipboard-thread state.
    std::vector<ClipboardItem> owned_;
    Time owned_time_ = CurrentTime;
    // Our own view of the ownership, which serve() goes by; it turns false when the SelectionClear
    // event is handled.
    bool owning_ = false;
    std::vector<ClipboardItem> owned_primary_;
    Time primary_time_ = CurrentTime;
    bool owning_primary_ = false;
    std::uint64_t changes_ = 0;
    // Raised when an item is written for a requestor, whether or not it is read later; it covers
    // both selections.
    std::uint64_t handed_out_ = 0;
    std::map<XID, std::uint64_t> handed_to_;  // per reading client
    std::vector<Outgoing> outgoing_;
    std::vector<Unread> unread_;

    ThreadJobs jobs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace {

// The forms text is offered in: UTF-8 always (the first), the older text
// targets too when the text is ASCII.
std::vector<ClipboardItem> text_items(std::string_view utf8) {
    const std::string text(utf8);
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::vector<ClipboardItem> items = {
        {std::string(kClipboardTextFormat), "UTF8_STRING", 8, text},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
    };
    // STRING stands for Latin-1, whose first 128 codes are the same bytes as in UTF-8, so ASCII
    // text needs no conversion. "abc" is offered in five forms, "é" in two.
    if (ascii) {
        items.push_back({"STRING", "STRING", 8, text});
        items.push_back({"TEXT", "STRING", 8, text});
        items.push_back({"text/plain", "text/plain", 8, text});
    }
    return items;
}

}  // namespace

X11Clipboard::~X11Clipboard() = default;

// Opens the display at the first call that needs it. A failure is not remembered, so the next call
// tries again.
Result<std::shared_ptr<X11Clipboard::Worker>> X11Clipboard::worker() {
    std::lock_guard g(lock_);
    if (worker_) return worker_;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("no X11 display (DISPLAY is not set)");
    Display* display = XOpenDisplay(name);
    if (!display) return fail(std::string("cannot open X11 display ") + name);
    worker_ = std::make_shared<Worker>(display);
    return worker_;
}

Result<std::optional<std::string>> X11Clipboard::text() {
    auto w = worker();
    if (!w) return fail(w.error());
    // The job can hold a plain pointer: `w` keeps the Worker alive during the call, and a job left
    // over after a timeout runs on the thread that the Worker's destructor joins.
    return (*w)->call<std::optional<std::string>>([wp = w->get()] { return wp->read_text(); });
}

Result<void> X11Clipboard::set_text(std::string_view utf8, bool hidden) {
    auto w = worker();
    if (!w) return fail(w.error());
    auto items = text_items(utf8);
    // The hint is one more format next to the text, so programs that do not know it paste as
    // usual.
    if (hidden) items.push_back({std::string(kHiddenHint), std::string(kHiddenHint), 8, "secret"});
    return (*w)->call<void>([wp = w->get(), items = std::move(items)] { return wp->own(items); });
}

Result<std::uint64_t> X11Clipboard::change_count() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<std::uint64_t>([wp = w->get()] { return wp->count(); });
}

Result<std::optional<std::string>> X11Clipboard::primary_text() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<std::optional<std::string>>([wp = w->get()] { return wp->read_primary_text(); });
}

Result<void> X11Clipboard::set_primary_text(std::string_view utf8) {
    auto w = worker();
    if (!w) return fail(w.error());
    auto items = text_items(utf8);
    return (*w)->call<void>([wp = w->get(), items = std::move(items)] { return wp->own_primary(items); });
}

Result<void> X11Clipboard::release_primary() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<void>([wp = w->get()] { return wp->give_up_primary(); });
}

Result<std::uint64_t> X11Clipboard::handed_out_count(std::uint64_t reader_window) {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<std::uint64_t>([wp = w->get(), reader_window] { return wp->handed_out(reader_window); });
}

Result<std::optional<std::string>> X11Clipboard::text_for_focused_window() {
    auto w = worker();
    if (!w) return fail(w.error());
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // Either variable is taken as a sign of a Wayland session, where the X11 display is Xwayland
    // and the focus may lie outside it.
    const bool xwayland = (wayland && *wayland) || (session && std::string_view(session) == "wayland");
    return (*w)->call<std::optional<std::string>>(
        [wp = w->get(), xwayland] { return wp->read_text_for_focused_window(xwayland); });
}

Result<ClipboardContent> X11Clipboard::snapshot() {
    auto w = worker();
    if (!w) return fail(w.error());
    return (*w)->call<ClipboardContent>([wp = w->get()] { return wp->read_all(); });
}

Result<void> X11Clipboard::restore(const ClipboardContent& content, bool hidden) {
    // Returns before a display is opened and leaves the present clipboard as it is.
    if (content.empty()) return {};
    auto w = worker();
    if (!w) return fail(w.error());
    auto items = content.items;
    // A snapshot of hidden content can already carry the hint; a second item of that format would
    // be listed twice, and serve() would answer with the first.
    const bool has_hint = std::any_of(items.begin(), items.end(), [](const ClipboardItem& i) { return i.format == kHiddenHint; });
    if (hidden && !has_hint) items.push_back({std::string(kHiddenHint), std::string(kHiddenHint), 8, "secret"});
    // This program becomes the owner of the restored content and serves it from its own copy; the
    // program it came from is no longer asked.
    return (*w)->call<void>([wp = w->get(), items = std::move(items)] { return wp->own(items); });
}

}  // namespace brimvale::platform::linux
