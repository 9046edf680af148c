#pragma once
// Text into the focused native Wayland window through the compositor's
// virtual-keyboard protocol (wlroots compositors offer it). Each piece of
// text is typed with a keymap that is the user's layout plus the piece's
// characters on spare keys (wayland_keymap.hpp); the user's layout is
// uploaded again once the piece is typed, so the windows that read the
// keymap afterwards find the keys they know. Enter and Tab are typed here
// too; the other named keys go to `keys` (the X11 path, for Xwayland).

#include "platform/desktop_session.hpp"
#include "platform/input_injector.hpp"

#include <memory>
#include <mutex>
#include <thread>

namespace brimvale::platform::linux {

// How text is typed on this session.
enum class TypingPath { X11, WaylandVirtualKeyboard, RemoteDesktopPortal };

// The virtual keyboard on a Wayland session whose compositor offers it; the
// RemoteDesktop portal on one that does not (GNOME, KDE Plasma), which falls
// back to X11 where the portal fails; X11 on an X11 session.
TypingPath choose_typing_path(const SessionFacts& session, bool virtual_keyboard_offered);

// Whether the compositor of WAYLAND_DISPLAY offers a seat and the virtual
// keyboard manager (one connection, closed again).
bool compositor_offers_virtual_keyboard();

class WaylandVirtualKeyboard : public InputInjector {
public:
    explicit WaylandVirtualKeyboard(std::shared_ptr<InputInjector> keys);
    ~WaylandVirtualKeyboard() override;
    Result<void> key_down(std::string_view key) override;
    Result<void> key_up(std::string_view key) override;
    Result<void> key_tap(std::string_view key) override;
    Result<void> type_text(std::string_view utf8) override;
    // Through the virtual keyboard, on the user's own layout (uploaded
    // again first when a typing's keymap may still be in use).
    Result<void> key_chord(const std::vector<std::string_view>& modifiers, std::string_view key) override;
    bool types_into_unnamed_focus() const override { return true; }
    // Opens the connection and its virtual keyboard on a thread of its own.
    void prepare() override;

private:
    struct Connection;
    // The open connection, opened now when there is none; lock_ held.
    Result<Connection*> connection();
    std::shared_ptr<InputInjector> keys_;
    std::mutex lock_;
    // Opened by prepare(), so that the seat has this keyboard long before the
    // first text: on a seat with no keyboard of its own the compositor
    // announces a new one to every window, each takes it in only after a
    // round trip of its own, and keys sent before that reach no window.
    // Opened at the first text when not before; dropped when the compositor
    // reports an error (reopened at the next text).
    std::unique_ptr<Connection> connection_;
    std::thread opener_;
};

}  // namespace brimvale::platform::linux
