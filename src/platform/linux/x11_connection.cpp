/*
 * Opens one X display on first use, keeps a table of keycodes for the physical keys, catches X
 * protocol errors per thread, and waits on a display's socket with a deadline. open() hands out a
 * Session that carries the held lock, and both open() and process_events() rebuild the table once
 * a keyboard map change is drained. An X11ErrorTrap goes around requests whose errors matter:
 * construct it, send them, then call check() on the same thread, since the trap state is
 * thread-local.
 */
#include "platform/linux/x11_connection.hpp"

#include <X11/Xlib.h>

#include "log/log.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::x11";

// The keysyms that identify each physical key, tried in order. Right Alt is
// AltGr (ISO_Level3_Shift) on many layouts.
std::vector<KeySym> keysyms_of(std::string_view name) {
    if (name == "lctrl") return {XK_Control_L};
    if (name == "rctrl") return {XK_Control_R};
    if (name == "lalt") return {XK_Alt_L, XK_Meta_L};
    if (name == "ralt") return {XK_Alt_R, XK_ISO_Level3_Shift, XK_Meta_R};
    if (name == "lshift") return {XK_Shift_L};
    if (name == "rshift") return {XK_Shift_R};
    if (name == "lwin") return {XK_Super_L};
    if (name == "rwin") return {XK_Super_R};
    if (name == "capslock") return {XK_Caps_Lock};
    if (name == "space") return {XK_space};
    if (name == "enter") return {XK_Return};
    if (name == "tab") return {XK_Tab};
    if (name == "escape") return {XK_Escape};
    if (name == "backspace") return {XK_BackSpace};
    if (name == "delete") return {XK_Delete};
    if (name == "insert") return {XK_Insert};
    if (name == "home") return {XK_Home};
    if (name == "end") return {XK_End};
    if (name == "pageup") return {XK_Prior};
    if (name == "pagedown") return {XK_Next};
    if (name == "left") return {XK_Left};
    if (name == "up") return {XK_Up};
    if (name == "right") return {XK_Right};
    if (name == "down") return {XK_Down};
    // The length test leaves the letter "f" to the single-character case below. "f5" gives n = 5
    // and XK_F1 + 4, which is XK_F5; this relies on the function keysyms being consecutive.
    if (name.size() >= 2 && name[0] == 'f') {
        const int n = std::atoi(std::string(name.substr(1)).c_str());
        if (n >= 1 && n <= 24) return {static_cast<KeySym>(XK_F1 + n - 1)};
    }
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return {static_cast<KeySym>(XK_a + (name[0] - 'a'))};
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return {static_cast<KeySym>(XK_0 + (name[0] - '0'))};
    return {};  // mouse buttons have no keycode
}

// Entry i of the table belongs to entry i of physical_keys(). An entry stays empty when the name
// has no keysyms or the current map has none of them.
void fill_key_codes(Display* display, KeyCodeTable& table) {
    const auto keys = physical_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The table is refilled after map changes, so old codes must go first or they would pile
        // up.
        table[i].clear();
        for (KeySym sym : keysyms_of(keys[i].name)) {
            const std::uint8_t code = XKeysymToKeycode(display, sym);
            // Zero means no key produces this keysym, so the next candidate is tried: "lalt" falls
            // back to XK_Meta_L only where XK_Alt_L is unmapped.
            if (code != 0) {
                table[i].push_back(code);
                break;
            }
        }
    }
}

// Xlib sends MappingNotify to every client whether asked or not; reading them
// keeps our queue from growing and tells us when the keyboard map changed.
bool drain_events(Display* display) {
    bool mapping_changed = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            // Xlib caches the keyboard map; without this refresh XKeysymToKeycode would keep
            // answering from the old one.
            XRefreshKeyboardMapping(&event.xmapping);
            mapping_changed = true;
        }
    }
    return mapping_changed;
}

thread_local X11ErrorTrap* tl_trap = nullptr;
thread_local std::optional<std::string> tl_error;
thread_local Display* tl_display = nullptr;
int (*g_previous_handler)(Display*, XErrorEvent*) = nullptr;

int trap_handler(Display* display, XErrorEvent* event) {
    if (tl_trap && display == tl_display) {
        // Only the first error is kept until check() takes it, as later ones are often just its
        // consequences.
        if (!tl_error) {
            char text[256] = {};
            XGetErrorText(display, event->error_code, text, sizeof text);
            tl_error = std::string(text) + " (request " + std::to_string(event->request_code) + ")";
        }
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

}  // namespace

void prepare_x11_threads() { XInitThreads(); }

X11Connection::~X11Connection() {
    if (display_) XCloseDisplay(display_);
}

void X11Connection::Session::process_events() {
    if (drain_events(display_)) fill_key_codes(display_, *key_codes_);
}

Result<X11Connection::Session> X11Connection::open() {
    std::unique_lock lock(lock_);
    if (!display_) {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return fail("no X11 display (DISPLAY is not set)");
        display_ = XOpenDisplay(name);
        if (!display_) return fail(std::string("cannot open X11 display ") + name);
        log::info(kLog, "connected to X11 display {}", name);
        // A failed open leaves display_ null, so the next call reads DISPLAY and tries again.
        fill_key_codes(display_, key_codes_);
    } else if (drain_events(display_)) {
        fill_key_codes(display_, key_codes_);
    }
    return Session(std::move(lock), display_, &key_codes_);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(tl_trap) {
    XSync(display_, False);  // errors of earlier requests are not ours to catch
    XErrorHandler previous = XSetErrorHandler(trap_handler);
    // With the handler already installed, storing it as its own predecessor would make forwarding
    // recurse forever.
    if (previous != trap_handler) g_previous_handler = previous;
    previous_ = reinterpret_cast<void*>(previous);
    tl_trap = this;
    tl_display = display_;
    tl_error.reset();
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_, False);
    tl_trap = outer_;
    tl_error.reset();
    // The handler stays installed: it is process-wide, another thread's trap
    // may still rely on it, and without a trap it forwards every error to the
    // handler that was there before.
}

std::optional<std::string> X11ErrorTrap::check() {
    // Requests are buffered and errors arrive asynchronously; the round trip brings in those of
    // everything sent so far.
    XSync(display_, False);
    auto error = std::move(tl_error);
    // A moved-from optional still holds a value, so without the reset the next check() would
    // report an error again.
    tl_error.reset();
    return error;
}

WatchWait wait_on_watch(Display* watch, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& drain, int wake) {
    for (;;) {
        // Drain before polling: Xlib may already have read events into its queue, and then the
        // socket stays quiet although there is work.
        if (drain()) return WatchWait::Ready;
        // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WatchWait::TimedOut;
        pollfd pfd[2] = {{ConnectionNumber(watch), POLLIN, 0}, {wake, POLLIN, 0}};
        // A negative wake means no wake descriptor, so only the display's socket is polled. An
        // interrupted poll goes round again with the time left recomputed.
        const int ready = ::poll(pfd, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if ((ready < 0 && errno != EINTR) || (ready > 0 && (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL)))) {
            return WatchWait::Lost;
        }
        if (ready > 0 && wake >= 0 && (pfd[1].revents & POLLIN)) {
            // Reading the eight-byte count clears the wake descriptor if it is an eventfd; left
            // unread, it would end the next wait at once.
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
            return WatchWait::Woken;
        }
    }
}

}  // namespace brimvale::platform::linux
