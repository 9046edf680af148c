// Global shortcuts on X11: passive key grabs on the root window, read by a
// thread with its own connection, delivered to the UI thread.

#include "shell/global_shortcuts.hpp"

#include "log/log.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/platform.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <thread>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLog = "brimvale_lib::shell::global_shortcuts";

// Modifier bits a shortcut is matched on; the lock keys (CapsLock and NumLock
// on Mod2) are ignored by grabbing every combination of them.
constexpr unsigned kRelevantMods = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
// X matches a grab on the exact modifier state, so each shortcut needs four grabs. For Ctrl (4),
// with LockMask 2 and Mod2Mask 16, they are 4, 6, 20 and 22.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Gives the name XStringToKeysym knows. A single letter is lowered because Shift travels in the
// modifier mask, not in the key; the cast to unsigned char keeps tolower defined for negative
// chars.
std::string keysym_name(const std::string& key) {
    if (key.size() == 1) {
        return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    }
    if (key == "Space") return "space";
    if (key == "Enter") return "Return";
    if (key == "Backspace") return "BackSpace";
    if (key == "PageUp") return "Prior";
    if (key == "PageDown") return "Next";
    return key;  // Tab, Escape, Delete, Insert, Home, End, Left, Up, Right, Down, F1..F24
}

// Uses the same bits as kRelevantMods, since drain compares the two for equality. Ctrl+Alt gives 4
// | 8 = 12.
unsigned modifier_mask(const Accelerator& a) {
    unsigned m = 0;
    if (a.ctrl) m |= ControlMask;
    if (a.shift) m |= ShiftMask;
    if (a.alt) m |= Mod1Mask;
    if (a.super) m |= Mod4Mask;
    return m;
}

// Owns one X connection shared by its callers and its reading thread. lock_ guards entries_ and,
// while the thread runs, the calls on display_. Callers change the grabs, the thread turns key
// events into handler calls, and post_ carries those to the UI thread.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts(Display* display, UiThreadPost post)
        : display_(display), root_(DefaultRootWindow(display)), post_(std::move(post)) {
        // With both ends at -1, wake does nothing and the loop falls back to its half-second
        // timeout, which then also bounds how long the destructor waits.
        if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        Bool supported = False;
        // Held keys repeat as presses only, without synthetic releases.
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
        XFlush(display_);
        // Started last, when the members the loop reads are set and the connection is configured.
        thread_ = std::thread([this] { loop(); });
    }

    ~X11GlobalShortcuts() override {
        // The order matters: the flag is set before the wake so that the woken loop sees it, and
        // the thread is joined before the connection and the pipe it polls are closed.
        stop_.store(true);
        wake();
        if (thread_.joinable()) thread_.join();
        XCloseDisplay(display_);
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
    }

    tl::expected<void, std::string> register_shortcut(const Accelerator& shortcut, ShortcutHandler handler) override {
        std::unique_lock g(lock_);
        if (find(shortcut) != entries_.end()) return tl::unexpected("shortcut already registered: " + shortcut.to_string());
        const KeySym sym = XStringToKeysym(keysym_name(shortcut.key).c_str());
        // 0 stands for "no such key" and must not reach XGrabKey, where keycode 0 is AnyKey and
        // would grab the whole keyboard for these modifiers.
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (code == 0) return tl::unexpected("no key for '" + shortcut.key + "' on this keyboard");
        const unsigned mods = modifier_mask(shortcut);
        std::optional<std::string> error;
        {
            platform::linux::X11ErrorTrap trap(display_);
            // The asynchronous modes let keyboard and pointer events keep flowing while a grab is
            // active; a synchronous grab would freeze them until released by a further call.
            for (unsigned lock : kLockVariants) XGrabKey(display_, code, mods | lock, root_, True, GrabModeAsync, GrabModeAsync);
            error = trap.check();
            if (error) {
                // One refused variant fails the shortcut, but others may have been granted, so all
                // four are given back. Releasing a grab that is not held does no harm.
                for (unsigned lock : kLockVariants) XUngrabKey(display_, code, mods | lock, root_);
            }
        }
        g.unlock();
        // Done before the error return too: calls on this connection may have moved key events
        // from the socket into Xlib's queue, where poll cannot see them. The wake makes the thread
        // drain that queue.
        wake();
        if (error) return tl::unexpected("shortcut " + shortcut.to_string() + " is held by another program (" + *error + ")");
        g.lock();
        // Reached only when all four grabs were granted. The code and modifiers are stored so that
        // unregistering releases exactly what was grabbed, even if the keyboard map has changed.
        entries_.push_back({shortcut, code, mods, std::move(handler), false});
        return {};
    }

    tl::expected<void, std::string> unregister_shortcut(const Accelerator& shortcut) override {
        std::unique_lock g(lock_);
        auto it = find(shortcut);
        if (it == entries_.end()) return tl::unexpected("shortcut not registered: " + shortcut.to_string());
        {
            platform::linux::X11ErrorTrap trap(display_);
            // The grabs go before the entry, as the entry holds the code and modifiers needed to
            // release them.
            for (unsigned lock : kLockVariants) XUngrabKey(display_, it->code, it->mods | lock, root_);
            (void)trap.check();
        }
        entries_.erase(it);
        g.unlock();
        wake();
        return {};
    }

    bool is_registered(const Accelerator& shortcut) const override {
        std::lock_guard g(lock_);
        return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
    }

private:
    struct Entry {
        Accelerator shortcut;
        KeyCode code;
        unsigned mods;
        ShortcutHandler handler;
        // True from the delivered press to its release; drain uses it to drop repeats and to match
        // releases.
        bool pressed;
    };

    // Does not lock: the caller must hold lock_ and keep it for as long as it uses the iterator.
    std::vector<Entry>::iterator find(const Accelerator& a) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == a; });
    }

    // The byte stays in the pipe until read, so a wake sent just before the loop enters poll is
    // not lost.
    void wake() {
        if (wake_[1] >= 0) {
            const char b = 1;
            (void)!write(wake_[1], &b, 1);
        }
    }

    void loop() {
        const int xfd = ConnectionNumber(display_);
        // Every change of the grabs and the stop write to the wake pipe, so
        // with it the loop sleeps until the server or the pipe has something;
        // without it, it looks every half second.
        const int timeout_ms = wake_[0] >= 0 ? -1 : 500;
        while (!stop_.load()) {
            // Comes before poll because events already in Xlib's queue leave the socket quiet;
            // sleeping first could leave them waiting.
            drain();
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Without a pipe only the first descriptor is polled, and fds[1].revents keeps its
            // initial 0. One read takes up to 64 pending wakes, as a single drain serves them all.
            if (poll(fds, wake_[0] >= 0 ? 2 : 1, timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
                char buf[64];
                (void)!read(wake_[0], buf, sizeof buf);
            }
        }
    }

    void drain() {
        std::lock_guard g(lock_);
        // XNextEvent blocks on an empty queue, and here it would do so holding lock_, so XPending
        // is asked before each event.
        while (XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type != KeyPress && ev.type != KeyRelease) continue;
            // Removes the lock bits again: Ctrl with NumLock arrives as 20 and becomes 4, the
            // value stored in the entry.
            const unsigned mods = ev.xkey.state & kRelevantMods;
            // Goes through the whole list because shortcuts can share a key: Ctrl+Space and
            // Ctrl+Shift+Space have one key code and differ only in modifiers.
            for (auto& e : entries_) {
                // A release may come with the modifiers already up: match it
                // by key alone while the shortcut is down.
                const bool press = ev.type == KeyPress;
                if (e.code != ev.xkey.keycode) continue;
                if (press && e.mods != mods) continue;
                if (!press && !e.pressed) continue;
                if (press == e.pressed) continue;  // auto-repeat
                e.pressed = press;
                // Copied because the posted call runs later, when the entry may have moved or been
                // erased. A call already posted therefore still runs after its shortcut is
                // unregistered.
                auto handler = e.handler;
                auto shortcut = e.shortcut;
                const auto state = press ? ShortcutState::Pressed : ShortcutState::Released;
                // Called with lock_ held, so post_ has to queue the call. A handler run on the
                // spot that registered a shortcut would wait for the mutex its own thread holds.
                post_([handler, shortcut, state] { handler(shortcut, state); });
            }
        }
    }

    Display* display_;
    Window root_;
    UiThreadPost post_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::thread thread_;
};

}  // namespace

// An empty DISPLAY counts as unset. The opened connection passes to the returned object, which
// closes it; a Wayland session changes only the log line, not the grabs.
tl::expected<std::shared_ptr<GlobalShortcuts>, std::string> make_x11_global_shortcuts(UiThreadPost post) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return tl::unexpected(std::string("no X11 display (DISPLAY is not set)"));
    Display* display = XOpenDisplay(name);
    if (!display) return tl::unexpected(std::string("cannot open X11 display ") + name);
    if (platform::current_platform().session->facts().wayland()) {
        log::info(kLog,
                  "shortcuts grabbed on the Xwayland display {}: on this Wayland session they act only while an X11 "
                  "window has the focus (the compositor's own bindings of --start-transcription and "
                  "--stop-transcription reach every window)",
                  name);
    } else {
        log::info(kLog, "global shortcuts on X11 display {}", name);
    }
    return std::shared_ptr<GlobalShortcuts>(std::make_shared<X11GlobalShortcuts>(display, std::move(post)));
}

}  // namespace brimvale::shell
