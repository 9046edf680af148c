#pragma once
// Text into the focused window through the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop: GNOME, KDE Plasma), where the
// compositor offers no virtual keyboard: one session for the run with the
// keyboard device, each character sent as its keysym (NotifyKeyboardKeysym,
// down then up). The desktop asks the user once; where the portal offers it
// (version 2) the permission is kept with the persist mode "until revoked"
// and the restore token it answers, which the next start hands back so the
// desktop does not ask again. The token is stored through `RestoreTokens`
// and never logged. The named keys other than Enter and Tab go to `keys`
// (the X11 path, for Xwayland).
//
// A portal that answers an error, never answers (a bounded wait of a few
// seconds per request) or whose dialog the user cancels fails that text and
// every later one of the run: the caller's next path then takes them. A
// dialog the user leaves open is waited for up to two minutes on the
// portal's thread; the text that opened it waits only as long as for any
// request and then fails (the caller's clipboard way takes it; it is never
// typed late), as do the texts while the dialog stays open; once the user
// allows, the texts after it type through the session.
// Log target `brimvale_lib::platform::linux::portal_remote_desktop`.

#include "platform/input_injector.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::linux {

struct RestoreTokens {
    // The token of the last session; nothing before the first.
    std::function<std::optional<std::string>()> load;
    std::function<void(const std::string&)> save;
};

// The keysyms `utf8` is typed with, one a character; fails naming the first
// character that has none.
Result<std::vector<std::uint32_t>> text_keysyms(std::string_view utf8);

class PortalRemoteDesktopTyping : public InputInjector {
public:
    PortalRemoteDesktopTyping(std::shared_ptr<InputInjector> keys, RestoreTokens tokens);
    ~PortalRemoteDesktopTyping() override;
    Result<void> key_down(std::string_view key) override;
    Result<void> key_up(std::string_view key) override;
    Result<void> key_tap(std::string_view key) override;
    Result<void> type_text(std::string_view utf8) override;
    // Until the portal has failed, and not while the desktop's dialog is
    // open: then only windows the window system names are typed into
    // (through `keys`).
    bool types_into_unnamed_focus() const override;

private:
    struct State;
    std::shared_ptr<InputInjector> keys_;
    std::shared_ptr<State> state_;
};

}  // namespace brimvale::platform::linux
