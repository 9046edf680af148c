#pragma once
// Global shortcuts through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts, versions 1 and 2: KDE Plasma,
// GNOME, Hyprland): one session for the run, the dictation hotkey and every
// shortcut registered here bound in it with preferred triggers converted from
// the settings' keys; `Activated` is the key going down and `Deactivated` the
// key coming up. The X11 grabs (`fallback`) keep every shortcut until the
// portal has bound it, and for good when the portal answers an error, never
// answers, or the user cancels its dialog. Everything the portal is asked
// runs on a thread of its own with a bounded wait; the handlers run on the UI
// thread through `post`. Log target `brimvale_lib::shell::portal_shortcuts`.

#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_path.hpp"
#include "shell/global_shortcuts.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brimvale::shell {

// The portal's trigger text ("CTRL+ALT+b", "LOGO+F5", "SHIFT+space"):
// modifiers CTRL, ALT, SHIFT, LOGO in that order, then the key's XKB keysym
// name. Nothing for a combination the portal cannot name (modifiers alone,
// CapsLock as a modifier, a mouse button): the desktop then asks the user.
std::optional<std::string> portal_trigger(const hotkeys::HotkeyCombo& combo);
std::optional<std::string> portal_trigger(const Accelerator& shortcut);

// The cancel hotkey's trigger: only for a combination with a modifier. A
// bare key (F8, X) bound through the portal would be taken from every
// program for as long as this one runs; it stays with the keys the hotkey
// poller reads (the input devices, or X11 over Xwayland windows).
std::optional<std::string> portal_cancel_trigger(const hotkeys::HotkeyCombo& combo);

// The shortcut ids of the dictation and cancel hotkeys in the portal session.
inline constexpr const char* kDictationShortcutId = "dictation";
inline constexpr const char* kCancelShortcutId = "cancel";

struct PortalShortcutsOptions {
    // The X11 grabs; may be null (no display).
    std::shared_ptr<GlobalShortcuts> fallback;
    // The dictation hotkey's preferred trigger (nothing: none preferred).
    std::optional<std::string> dictation_trigger;
    // The dictation hotkey's edges, true for down; on the UI thread.
    std::function<void(bool pressed)> on_dictation;
    // The cancel hotkey's trigger (portal_cancel_trigger; nothing: not bound)
    // and its press, on the UI thread.
    std::optional<std::string> cancel_trigger;
    std::function<void()> on_cancel;
    // Where the outcome is reported.
    hotkeys::HotkeyPaths* paths = nullptr;
    // Hands each event to the UI thread (from the portal's thread).
    UiThreadPost post;
};

class PortalGlobalShortcuts : public GlobalShortcuts {
public:
    explicit PortalGlobalShortcuts(PortalShortcutsOptions options);
    ~PortalGlobalShortcuts() override;

    tl::expected<void, std::string> register_shortcut(const Accelerator& shortcut, ShortcutHandler handler) override;
    tl::expected<void, std::string> unregister_shortcut(const Accelerator& shortcut) override;
    bool is_registered(const Accelerator& shortcut) const override;

    // Opens the session with the portal and binds what is registered so far;
    // later registrations bind again. Returns at once.
    void start();
    // A changed dictation hotkey: bound again with its trigger (nothing:
    // none preferred) when it differs from the one bound.
    void set_dictation_trigger(std::optional<std::string> trigger);
    // A changed cancel hotkey, the same way (nothing: no longer bound).
    void set_cancel_trigger(std::optional<std::string> trigger);
    // Asks the desktop to show its configuration of these shortcuts, which
    // the portal's second version offers. Fails when the portal session is
    // not up or the portal is older.
    tl::expected<void, std::string> configure();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The installed plug-in when it is the portal's (a Wayland session);
// nothing else.
PortalGlobalShortcuts* installed_portal_shortcuts();

}  // namespace brimvale::shell
