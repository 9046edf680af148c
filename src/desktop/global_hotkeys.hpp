#pragma once
// The ordinary global shortcuts beside the polled push-to-talk hotkey: the
// fixed "Ctrl+Shift+W" that shows or hides the floating bar and the optional
// repeat-last shortcut (`repeat_last_hotkey`) that types the last transcript
// again through the insertion core. Desktop code: it registers with the
// shell's global-shortcut plug-in and brings the main window forward.
// Log target `brimvale_lib::text_insertion::global_hotkeys` (the target these
// lines always had).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "hotkeys/hotkey_state.hpp"
#include "platform/platform.hpp"
#include "required_call.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/portal_global_shortcuts.hpp"
#include "text_insertion/insertion_types.hpp"

namespace brimvale::desktop {

inline constexpr std::string_view kToggleWindowShortcut = "Ctrl+Shift+W";
// The window the toggle-window shortcut shows or hides.
inline constexpr std::string_view kToggledWindowLabel = "main";

struct AcceleratorText {
    std::string text;      // pieces joined with "+"
    bool has_key = false;  // a piece other than Ctrl, Alt, Shift, Win, CapsLock
};

// Hotkey text (capture notation, "Ctrl+Win+R") to accelerator text: pieces
// trimmed, empty ones skipped, "Win" becomes "Super", "CapsLock" is dropped.
AcceleratorText to_accelerator(std::string_view hotkey);

struct RepeatLastServices;

// The registered repeat-last shortcut, under its lock: register_repeat_hotkey
// unregisters what it holds before it registers the next one. The Program builds
// one and hands it to the repeat-last services (startup::wire_repeat_last).
class RepeatHotkeySlot {
public:
    // The registered shortcut, if any.
    std::optional<shell::Accelerator> get() const;

private:
    friend AppResult<void> register_repeat_hotkey(const RepeatLastServices& services,
                                                                  const std::string& hotkey);
    mutable std::mutex lock_;
    std::optional<shell::Accelerator> shortcut_;
};

// What the repeat-last shortcut needs around it. The Program builds one
// (startup::wire_repeat_last); it outlives every shortcut registered with it.
struct RepeatLastServices {
    // The last finished dictation's text (the last transcript delivery
    // records); nothing before the first one.
    RequiredCall<std::optional<std::string>()> last_transcript;
    // Where the repeat-last insertion runs: the blocking pool in the program.
    RequiredCall<void(std::function<void()> task)> spawn;
    // The clock the repeat-last insertion waits on: the program's machine
    // clock, which outlives every shortcut.
    text_insertion::InsertionClock& clock;
    // Where the repeat-last insertion types: the program's platform.
    platform::Platform& platform;
    // The shortcut registered with these services: the program's slot, which
    // outlives every shortcut.
    RepeatHotkeySlot& registered;
    // The hotkeys' state: a press types only while it is armed, into its
    // last target window. The program's, which outlives every shortcut.
    const hotkeys::HotkeyState& hotkeys;
};

// Replaces the repeat-last shortcut registered in `services.registered`,
// whose presses type what `services` answer. The empty text only clears it.
// Errors: "Unsupported hotkey combination: <text>", "Failed to register
// repeat hotkey: <plug-in error>".
AppResult<void> register_repeat_hotkey(const RepeatLastServices& services, const std::string& hotkey);

// Registers "Ctrl+Shift+W" with on_toggle_window_hotkey.
tl::expected<void, std::string> register_toggle_window_hotkey();

// The set-up hook's shortcut part (UI thread, once): installs the plug-in
// (key grabs on X11; on a Wayland session the desktop's GlobalShortcuts
// portal over the key grabs, which also binds the dictation hotkey and hands
// its edges on as the compositor bindings' are; the simulation when
// `repeat_last.platform` is simulated or no display opens), registers
// "Ctrl+Shift+W" and the `repeat_last_hotkey` setting over `repeat_last`.
// Failures are logged only.
void setup_global_shortcuts(const RepeatLastServices& repeat_last);

// The plug-in callbacks (UI thread).
void on_repeat_hotkey(const RepeatLastServices& services, const shell::Accelerator& shortcut,
                      shell::ShortcutState state);
void on_toggle_window_hotkey(const shell::Accelerator& shortcut, shell::ShortcutState state);

}  // namespace brimvale::desktop
