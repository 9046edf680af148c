#pragma once
// Global shortcuts: key combinations that reach the application whichever
// window has the focus. The shell's plug-in is asked only to parse an
// accelerator text, register and unregister it, and deliver press and release
// events (on the UI thread).
//
// Accelerator text: pieces joined with "+", the modifiers "Ctrl" (or
// "Control"), "Alt", "Shift", "Super" (any letter case) and exactly one key:
// a letter, a digit, F1..F24, Space, Enter, Tab, Escape, Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, Left, Up, Right, Down.

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::shell {

struct Accelerator {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;  // canonical key name: "R", "7", "F5", "Space", "PageUp", ...

    // Canonical text: "Ctrl+Alt+Shift+Super+<key>" with the modifiers present.
    std::string to_string() const;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Fails with a message naming the piece it could not read.
tl::expected<Accelerator, std::string> parse_accelerator(const std::string& text);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const Accelerator& shortcut, ShortcutState state)>;
// Hands a shortcut's event to the UI thread. The wiring that makes a plug-in
// gives it, so the plug-ins reach the UI thread without knowing who runs it.
using UiThreadPost = std::function<void(std::function<void()> task)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Registers `shortcut`; its events reach `handler` on the UI thread.
    // Fails when it is already registered here or another program holds it.
    virtual tl::expected<void, std::string> register_shortcut(const Accelerator& shortcut, ShortcutHandler handler) = 0;
    // Fails when it was not registered.
    virtual tl::expected<void, std::string> unregister_shortcut(const Accelerator& shortcut) = 0;
    virtual bool is_registered(const Accelerator& shortcut) const = 0;
};

// The installed plug-in. Until one is installed a simulated one answers.
GlobalShortcuts& global_shortcuts();
// Start-up installs the X11 one (or the simulation); tests install their own.
void install_global_shortcuts(std::shared_ptr<GlobalShortcuts> shortcuts);

// The simulation: registrations are records; a test fires them.
class SimGlobalShortcuts : public GlobalShortcuts {
public:
    // Events go through `deliver`; without one they are delivered at once.
    explicit SimGlobalShortcuts(UiThreadPost deliver = {}) : deliver_(std::move(deliver)) {}

    tl::expected<void, std::string> register_shortcut(const Accelerator& shortcut, ShortcutHandler handler) override;
    tl::expected<void, std::string> unregister_shortcut(const Accelerator& shortcut) override;
    bool is_registered(const Accelerator& shortcut) const override;
    // Delivers an event for a registered shortcut through the post it was
    // given; false when it is not registered.
    bool fire(const Accelerator& shortcut, ShortcutState state);
    std::vector<Accelerator> registered() const;
    // The next registration fails with `error` (another program holds it).
    void refuse_next(std::string error);

private:
    struct Entry {
        Accelerator shortcut;
        ShortcutHandler handler;
    };
    UiThreadPost deliver_;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::string refusal_;
};

// X11: XGrabKey on the root window from a connection and thread of its own
// (whatever the lock keys, CapsLock and NumLock, are set to). Fails when no
// display can be opened. Each event is handed to `post` from the grab thread.
tl::expected<std::shared_ptr<GlobalShortcuts>, std::string> make_x11_global_shortcuts(UiThreadPost post);

}  // namespace brimvale::shell
