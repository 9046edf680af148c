#pragma once
// Which way the dictation hotkey reaches this program, as its back ends
// report it. On an X11 session the X11 keyboard poller; on a Wayland session
// the best of those available: the desktop's GlobalShortcuts portal, the
// keyboard devices read through the kernel's input interface, or the
// compositor's own bindings of --start-transcription/--stop-transcription,
// which are always there. Each back end says whether it is available; the
// hotkey page and the wizard show the best one and what the user can do to
// get a better one.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace brimvale::hotkeys {

// In the order of preference on a Wayland session.
enum class HotkeyPath : std::uint8_t { Portal, InputDevices, CompositorBindings, X11Keyboard };

// "portal", "input_devices", "compositor_bindings", "x11".
std::string_view hotkey_path_name(HotkeyPath path);

struct HotkeyPathReport {
    HotkeyPath path = HotkeyPath::X11Keyboard;
    // The trigger the desktop assigned to the dictation shortcut (portal
    // only; empty when it told none).
    std::string trigger;
    // Whether the desktop can open its own configuration of the shortcuts.
    bool configurable = false;
    // Whether the keys are read from the input devices (a Wayland session
    // whose user may read them): Escape and a cancel key without a modifier,
    // never bound through the portal, reach every window only so.
    bool input_devices = false;
};

// The answers of one run, kept by the back ends. Safe from any thread.
class HotkeyPaths {
public:
    // The session at start: on X11 the poller is the path and nothing else
    // changes it; on Wayland the compositor bindings until a better one is
    // reported.
    void set_session(bool wayland);
    void set_available(HotkeyPath path, bool available);
    void set_portal_trigger(std::string trigger, bool configurable);
    // Whether the portal also delivers the cancel hotkey (bound only for a
    // combination with a modifier; a bare key stays with the key reads).
    void set_portal_cancel(bool bound);
    HotkeyPathReport current() const;

    // Read by the key poller at every poll, without the lock. A Wayland
    // session: every path there wakes the poller by an event (a key, a
    // portal's or binding's edge), so it needs no timer while idle.
    bool wayland_session() const { return wayland_flag_.load(std::memory_order_relaxed); }
    // The portal delivers the dictation hotkey's presses and releases: the
    // keys the poller reads must not start or stop a second time.
    bool portal_gives_dictation() const { return portal_flag_.load(std::memory_order_relaxed); }
    // The portal delivers the cancel hotkey too.
    bool portal_gives_cancel() const { return portal_flag_.load(std::memory_order_relaxed) && cancel_flag_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex lock_;
    bool wayland_ = false;
    bool portal_ = false;
    bool input_devices_ = false;
    std::string trigger_;
    bool configurable_ = false;
    std::atomic<bool> wayland_flag_{false};
    std::atomic<bool> portal_flag_{false};
    std::atomic<bool> cancel_flag_{false};
};

// The process's answers.
HotkeyPaths& hotkey_paths();

}  // namespace brimvale::hotkeys
