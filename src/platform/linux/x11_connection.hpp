#pragma once
// The platform layer's own connection to the X server, opened on first use
// and shared by the keyboard poller, the injector and the window queries.

#include "platform/keys.hpp"
#include "platform/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Xlib's display type, declared here so that this header does not pull in
// Xlib's macros (None, Bool, Status...) that clash with other code.
typedef struct _XDisplay Display;

namespace brimvale::platform::linux {

// Makes Xlib safe for use from several threads. Call once, first thing in
// main, before any X11 or GTK call; later it has no effect worth relying on.
void prepare_x11_threads();

// X keycodes of each physical key of keys.hpp (empty: not on this keyboard).
using KeyCodeTable = std::array<std::vector<std::uint8_t>, kPhysicalKeyCount>;

class X11Connection {
public:
    X11Connection() = default;
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // Exclusive use of the open connection for as long as it lives.
    class Session {
    public:
        Display* display() const { return display_; }
        const KeyCodeTable& key_codes() const { return *key_codes_; }
        // Reads the events queued for us; after a keyboard-map change (ours
        // included) Xlib's lookups and the keycode table follow the new map.
        void process_events();

    private:
        friend class X11Connection;
        Session(std::unique_lock<std::mutex> lock, Display* display, KeyCodeTable* codes)
            : lock_(std::move(lock)), display_(display), key_codes_(codes) {}
        std::unique_lock<std::mutex> lock_;
        Display* display_;
        KeyCodeTable* key_codes_;
    };

    // Opens the display named by $DISPLAY on first use (and again after a
    // failed attempt). Fails when $DISPLAY is unset or the server refuses.
    Result<Session> open();

private:
    std::mutex lock_;
    Display* display_ = nullptr;
    KeyCodeTable key_codes_;
};

// Catches X protocol errors raised on one display by the calling thread for
// its lifetime, instead of letting Xlib's default handler end the process.
// Errors on other displays go to the handler that was installed before.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server to answer everything sent so far and returns the
    // first error caught since construction (or since the last check).
    std::optional<std::string> check();

private:
    Display* display_;
    X11ErrorTrap* outer_;
    void* previous_;  // the XErrorHandler installed before this trap
};

// How a wait on a watch connection of one's own ended.
enum class WatchWait { Ready, TimedOut, Lost, Woken };

// Waits on `watch` until `drain` (which reads the events queued on it and
// answers whether one of them matters) answers true, `deadline` passes, or the
// server goes away. After Lost the connection is dead: forget it, never close
// it, since Xlib ends the process on any further request over a dead
// connection, closing included. `wake` (an eventfd, -1 for none) readable
// ends the wait with Woken; it is read empty.
WatchWait wait_on_watch(Display* watch, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& drain, int wake = -1);

}  // namespace brimvale::platform::linux
