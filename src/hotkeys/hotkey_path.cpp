/*
 * Keeps what the back ends report about how the dictation hotkey arrives, and answers with the
 * best path from it. The setters write plain fields under the lock and mirror some into atomics,
 * so the key poller can ask without locking. current() ranks the paths anew on each call, so
 * losing the portal falls back at once to input devices or compositor bindings.
 */
#include "hotkeys/hotkey_path.hpp"

namespace brimvale::hotkeys {

std::string_view hotkey_path_name(HotkeyPath path) {
    switch (path) {
        case HotkeyPath::Portal: return "portal";
        case HotkeyPath::InputDevices: return "input_devices";
        case HotkeyPath::CompositorBindings: return "compositor_bindings";
        case HotkeyPath::X11Keyboard: break;
    }
    // X11Keyboard leaves the switch to land here, and so would a value outside the enum, so the
    // function returns a name in either case.
    return "x11";
}

void HotkeyPaths::set_session(bool wayland) {
    std::lock_guard g(lock_);
    wayland_ = wayland;
    wayland_flag_ = wayland;
    // Both setters recompute this pair, so the session and the portal may be reported in either
    // order.
    portal_flag_ = wayland_ && portal_;
}

void HotkeyPaths::set_available(HotkeyPath path, bool available) {
    std::lock_guard g(lock_);
    if (path == HotkeyPath::Portal) {
        portal_ = available;
        portal_flag_ = wayland_ && portal_;
        if (!available) {
            trigger_.clear();
            configurable_ = false;
            cancel_flag_ = false;
        }
    }
    // Only the portal and the input devices have a stored availability; the other two paths are
    // fallbacks, so reporting them changes nothing.
    if (path == HotkeyPath::InputDevices) input_devices_ = available;
}

void HotkeyPaths::set_portal_trigger(std::string trigger, bool configurable) {
    std::lock_guard g(lock_);
    trigger_ = std::move(trigger);
    configurable_ = configurable;
}

void HotkeyPaths::set_portal_cancel(bool bound) { cancel_flag_ = bound; }

HotkeyPathReport HotkeyPaths::current() const {
    std::lock_guard g(lock_);
    HotkeyPathReport report;
    if (!wayland_) return report;
    report.input_devices = input_devices_;
    if (portal_) {
        report.path = HotkeyPath::Portal;
        report.trigger = trigger_;
        report.configurable = configurable_;
    } else if (input_devices_) {
        report.path = HotkeyPath::InputDevices;
    } else {
        report.path = HotkeyPath::CompositorBindings;
    }
    return report;
}

HotkeyPaths& hotkey_paths() {
    static HotkeyPaths paths;
    return paths;
}

}  // namespace brimvale::hotkeys
