/*
 * Finds, describes and focuses X11 windows through the properties a window manager publishes, and
 * waits for them to change. Queries and focus requests borrow a session from the shared
 * connection, and reads of individual windows run under an error trap because a window can close
 * at any moment. Waiting uses a second display connection of its own, opened at the first wait, on
 * which the root and the watched windows are selected for events. Each wait first brings that
 * selection in line with the caller's list, then sleeps until a relevant event arrives or the
 * limit passes. If the watch cannot start or is lost, waits answer Unsupported for a while before
 * it is tried again.
 */
#include "platform/linux/ewmh_windows.hpp"

#include <X11/Xlib.h>

#include "log/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::windows";

// _NET_ACTIVE_WINDOW source indication: 2 = a pager or other direct user action.
constexpr long kSourcePager = 2;
// Longest property read, in 32-bit units: 1 MiB, far beyond any title or list.
constexpr long kMaxPropertyLength = 256 * 1024;
// After the change watch could not start (no display, no window manager),
// how long waits answer Unsupported before it is tried again.
constexpr auto kWatchRetry = std::chrono::seconds(10);
// What a watched window reports: its moves, sizes, mapping and closing, and
// its property changes (of which the state and frame ones count).
constexpr long kWatchedMask = StructureNotifyMask | PropertyChangeMask;

// False lets the server create a name it does not have yet, so a property that nobody has set
// simply reads as absent later.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property's raw items; nothing when absent or of another type.
struct Property {
    Atom type = None;
    int format = 0;
    // For format 32 each item takes sizeof(long) bytes here, 8 on 64-bit Linux, not 4; longs()
    // unpacks them.
    std::vector<unsigned char> bytes;
    unsigned long items = 0;
};

// A window that no longer exists raises an X error rather than a return value alone, so callers
// reading anything but the root hold an error trap.
std::optional<Property> get_property(Display* d, Window w, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, w, name, 0, kMaxPropertyLength, False, type, &actual, &format, &items,
                                      &after, &data);
    if (rc != Success || actual == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property p;
    p.type = actual;
    p.format = format;
    p.items = items;
    // Xlib hands 32-bit items back as longs.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data) p.bytes.assign(data, data + items * unit);
    if (data) XFree(data);
    // On a type mismatch the server reports the actual type but hands over no items, so this would
    // otherwise pass for an empty property.
    if (type != AnyPropertyType && actual != type) return std::nullopt;
    return p;
}

// Returns exactly p.items entries, all zero when the format is not 32, so a caller that has
// checked the item count may index the result.
std::vector<unsigned long> longs(const Property& p) {
    std::vector<unsigned long> out(p.items);
    if (p.format == 32 && p.bytes.size() >= p.items * sizeof(long)) {
        for (unsigned long i = 0; i < p.items; ++i) {
            long v = 0;
            std::memcpy(&v, p.bytes.data() + i * sizeof(long), sizeof(long));
            // Xlib may sign-extend a 32-bit item into a 64-bit long: 0x80000001 can arrive as
            // 0xFFFFFFFF80000001, and the mask restores it.
            out[i] = static_cast<unsigned long>(v) & 0xFFFFFFFFul;
        }
    }
    return out;
}

// Latin-1 bytes equal the first 256 code points, so two UTF-8 bytes are enough: 0xE9 becomes 0xC3
// 0xA9. The text ends at the first zero byte.
std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME, whose type decides the conversion:
// UTF8_STRING is copied, and other types are read as Latin-1. A window with neither has an empty
// title.
std::string title_of(Display* d, Window w) {
    if (auto p = get_property(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"))) {
        return std::string(p->bytes.begin(), p->bytes.end());
    }
    if (auto p = get_property(d, w, XA_WM_NAME, AnyPropertyType)) {
        if (p->type == atom(d, "UTF8_STRING")) return std::string(p->bytes.begin(), p->bytes.end());
        return latin1_to_utf8(p->bytes);
    }
    return {};
}

bool has_wm(Display* d) {
    return get_property(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).has_value();
}

// Reads the window in several requests and checks the trap at both ends: first to reject an id
// that names no window, and last to discard a description whose window closed halfway.
Result<WindowInfo> describe(Display* d, Window w) {
    X11ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || trap.check()) {
        return fail("no such window: " + std::to_string(w));
    }
    WindowInfo info;
    info.id = w;
    info.title = title_of(d, w);
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        // XGetClassHint allocates both strings, and the caller must free each of them.
        if (hint.res_class) info.class_name = hint.res_class;
        if (hint.res_name) info.instance_name = hint.res_name;
        if (hint.res_class) XFree(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
    }
    // The pid is optional: without a single-item property the field keeps its default.
    if (auto p = get_property(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL); p && p->items == 1) {
        info.pid = static_cast<std::uint32_t>(longs(*p)[0]);
    }
    if (auto p = get_property(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM)) {
        const auto states = longs(*p);
        const auto full = atom(d, "_NET_WM_STATE_FULLSCREEN");
        info.fullscreen = std::find(states.begin(), states.end(), full) != states.end();
    }
    // The window vanished while we read it: what we have may be half.
    if (auto e = trap.check()) return fail("no such window: " + std::to_string(w));
    return info;
}

}  // namespace

// Answers 0, not an error, when no window has the focus. The window manager's property is
// preferred; the X input focus is a fallback for a root window without it.
Result<WindowId> EwmhWindowSystem::foreground() {
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* d = session->display();
    X11ErrorTrap trap(d);
    if (auto p = get_property(d, DefaultRootWindow(d), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW)) {
        const auto ids = longs(*p);
        return ids.empty() ? WindowId{0} : WindowId{ids[0]};
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // None and PointerRoot are special focus values, not windows that could be described.
    if (trap.check() || focus == None || focus == PointerRoot) return WindowId{0};
    return WindowId{focus};
}

Result<WindowInfo> EwmhWindowSystem::window_info(WindowId window) {
    if (window == 0) return fail("no such window: 0");
    auto session = connection_->open();
    if (!session) return fail(session.error());
    return describe(session->display(), static_cast<Window>(window));
}

// Without a window manager's list the result is an empty success, not a failure. Windows that
// close while the list is being read are left out, and the rest keep the list's order.
Result<std::vector<WindowInfo>> EwmhWindowSystem::list_windows() {
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* d = session->display();
    std::vector<WindowInfo> out;
    auto p = get_property(d, DefaultRootWindow(d), atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
    if (!p) {
        log::debug(kLog, "no _NET_CLIENT_LIST on the root window; no window manager lists windows");
        return out;
    }
    for (unsigned long id : longs(*p)) {
        if (auto info = describe(d, static_cast<Window>(id))) out.push_back(std::move(*info));
    }
    return out;
}

Result<WindowPlacement> EwmhWindowSystem::window_placement(WindowId window) {
    if (window == 0) return fail("no such window: 0");
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* d = session->display();
    const Window w = static_cast<Window>(window);
    X11ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || trap.check()) return fail("no such window: " + std::to_string(window));
    int root_x = 0, root_y = 0;
    Window child = None;
    // The attributes give a position relative to the parent, which is often the window manager's
    // frame. Translating the window's own origin gives desktop coordinates: at (4, 28) inside a
    // borderless frame at (100, 50), it yields (104, 78). Width and height stay those of the
    // window without its frame.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &root_x, &root_y, &child);
    WindowPlacement placement;
    placement.x = root_x;
    placement.y = root_y;
    placement.width = attrs.width;
    placement.height = attrs.height;
    placement.shown = attrs.map_state == IsViewable;
    if (auto p = get_property(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM)) {
        const auto states = longs(*p);
        const auto has = [&](const char* name) {
            return std::find(states.begin(), states.end(), atom(d, name)) != states.end();
        };
        placement.fullscreen = has("_NET_WM_STATE_FULLSCREEN");
        // A window manager can mark a window hidden while it is still mapped, so this overrides
        // the map state.
        if (has("_NET_WM_STATE_HIDDEN")) placement.shown = false;
    }
    if (auto p = get_property(d, w, atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL)) {
        // One non-zero side is enough: extents 0, 0, 28, 0 mean framed, while four zeros or a
        // missing property leave framed at its default.
        for (unsigned long side : longs(*p)) placement.framed = placement.framed || side != 0;
    }
    if (auto e = trap.check()) return fail("no such window: " + std::to_string(window));
    return placement;
}

// Success means that the request went out without an X error, not that the window has the focus; a
// window manager may decide otherwise. Callers that need to know must ask foreground() afterwards.
Result<void> EwmhWindowSystem::focus(WindowId window) {
    if (window == 0) return fail("no such window: 0");
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* d = session->display();
    const Window w = static_cast<Window>(window);
    X11ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || trap.check()) return fail("no such window: " + std::to_string(window));
    if (has_wm(d)) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = kSourcePager;
        ev.xclient.data.l[1] = CurrentTime;
        ev.xclient.data.l[2] = 0;
        // Sent to the root with the substructure masks, which is how a window manager receives
        // client requests; the target window is named inside the event.
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
        XRaiseWindow(d, w);
        // With no window manager to ask, the focus is set directly. X refuses this for a window
        // that is not viewable, and the trap below turns that into a failure.
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    if (auto e = trap.check()) return fail("focus request failed: " + *e);
    return {};
}

EwmhWindowSystem::~EwmhWindowSystem() { close_watch(); }

// Clears selected_ together with the connection, because the event selections belong to it and end
// with it.
void EwmhWindowSystem::close_watch() {
    if (watch_) XCloseDisplay(watch_);
    watch_ = nullptr;
    selected_.clear();
}

// Succeeds only with a reachable display and a window manager, since the focus and state
// properties it relies on come from the latter. Both failures set the retry time, so repeated
// waits do not open a connection each time.
bool EwmhWindowSystem::open_watch() {
    const char* name = std::getenv("DISPLAY");
    Display* display = name && *name ? XOpenDisplay(name) : nullptr;
    if (!display) {
        watch_retry_at_ = std::chrono::steady_clock::now() + kWatchRetry;
        return false;
    }
    if (!has_wm(display)) {
        XCloseDisplay(display);
        watch_retry_at_ = std::chrono::steady_clock::now() + kWatchRetry;
        return false;
    }
    // Atoms are looked up once per connection, so drain_watch can compare plain numbers for each
    // event.
    active_atom_ = atom(display, "_NET_ACTIVE_WINDOW");
    state_atom_ = atom(display, "_NET_WM_STATE");
    extents_atom_ = atom(display, "_NET_FRAME_EXTENTS");
    wm_state_atom_ = atom(display, "WM_STATE");
    // The root's property changes carry the focus; its own configure events
    // a change of the desktop's size.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | StructureNotifyMask);
    XFlush(display);
    watch_ = display;
    return true;
}

// Selects just the difference. With 5 and 7 selected and 7 and 9 wanted, 5 is deselected, 9 is
// selected and the answer is true. A list that merely shrinks gives false, as nothing new needs
// reading.
bool EwmhWindowSystem::watch_only(const std::vector<WindowId>& watched) {
    std::set<WindowId> wanted(watched.begin(), watched.end());
    // 0 stands for no window, as foreground() may answer, and cannot be selected.
    wanted.erase(0);
    if (wanted == selected_) return false;
    // The error trap costs two round trips: only a changed set pays them. A
    // window that is gone already answers BadWindow, which the trap takes.
    X11ErrorTrap trap(watch_);
    for (const WindowId window : selected_) {
        if (!wanted.contains(window)) XSelectInput(watch_, static_cast<Window>(window), NoEventMask);
    }
    bool fresh = false;
    for (const WindowId window : wanted) {
        if (selected_.contains(window)) continue;
        XSelectInput(watch_, static_cast<Window>(window), kWatchedMask);
        fresh = true;
    }
    selected_ = std::move(wanted);
    return fresh;
}

bool EwmhWindowSystem::drain_watch() {
    const Window root = DefaultRootWindow(watch_);
    bool changed = false;
    // XNextEvent blocks on an empty queue, so XPending guards each call. The loop does not stop at
    // the first relevant event: a whole burst is consumed and reported as one change.
    while (XPending(watch_) > 0) {
        XEvent event;
        XNextEvent(watch_, &event);
        switch (event.type) {
            case PropertyNotify: {
                const Atom a = event.xproperty.atom;
                if (event.xproperty.window == root) {
                    // The root carries many other properties; of these, just a new active window
                    // counts.
                    changed = changed || a == active_atom_;
                } else {
                    changed = changed || a == state_atom_ || a == extents_atom_ || a == wm_state_atom_;
                }
                break;
            }
            case DestroyNotify:
                // The selection died with the window. Forgetting the id means that a later window
                // given the same id is selected afresh.
                selected_.erase(event.xdestroywindow.window);
                changed = true;
                break;
            case ConfigureNotify:
            case MapNotify:
            case UnmapNotify:
            case ReparentNotify:
            case GravityNotify:
                changed = true;
                break;
            default:
                break;
        }
    }
    return changed;
}

// Reports that something changed, not what, so the caller reads the windows again. Waiting starts
// with the selection because events from before a window was selected are not delivered.
WindowSystem::ChangeWait EwmhWindowSystem::wait_for_change(const std::vector<WindowId>& watched,
                                                           std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (!watch_) {
        // Before the retry time the first test is enough and no connection is attempted.
        if (start < watch_retry_at_ || !open_watch()) return ChangeWait::Unsupported;
    }
    if (watch_only(watched)) {
        // A newly watched window may have changed before its selection took effect, so the answer
        // is Changed without sleeping. Events queued by now are covered by the caller's fresh read
        // and are dropped, or they would end the next wait too.
        drain_watch();
        return ChangeWait::Changed;
    }
    // The callback decides whether what arrived matters, so irrelevant events, such as a title
    // change, do not count as a change.
    switch (wait_on_watch(watch_, start + limit, [this] { return drain_watch(); })) {
        case WatchWait::Ready:
            return ChangeWait::Changed;
        case WatchWait::TimedOut:
        case WatchWait::Woken:  // no wake descriptor is given
            return ChangeWait::TimedOut;
        case WatchWait::Lost:
            break;
    }
    // The server went away: let the dead connection go.
    watch_ = nullptr;
    selected_.clear();
    // Starts the same pause as a failed opening; the first wait after it builds a new connection
    // and selects its windows again.
    watch_retry_at_ = Clock::now() + kWatchRetry;
    return ChangeWait::Unsupported;
}

}  // namespace brimvale::platform::linux
