/*
 * Sets up the desktop's global shortcuts, one that shows or hides a window and one that inserts
 * the last transcript again, and handles their presses. setup_global_shortcuts installs the
 * backend that fits the session (simulated, X11 grabs, or the Wayland portal with X11 as fallback)
 * before it registers the two. The repeat hotkey can be replaced by another registration; its slot
 * remembers the accepted accelerator so that the next call can release it. A repeat press reads
 * the shared services and spawns the insertion as a task.
 */
#include "desktop/global_hotkeys.hpp"

#include "app/app_handle.hpp"
#include "shell/window_focus.hpp"
#include "hotkeys/binding_hotkey.hpp"
#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_path.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "text_insertion/insertion_core.hpp"

#include <cctype>
#include <mutex>

namespace brimvale::desktop {
namespace {

constexpr std::string_view kHotkeyLog = "brimvale_lib::text_insertion::global_hotkeys";

// The casts are needed because std::isspace is undefined for a negative char, such as a UTF-8 byte
// where char is signed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Empty pieces are passed on too: "Ctrl + J" gives "Ctrl" and "J", "Ctrl++J" gives "Ctrl", "" and
// "J", and an empty text gives one empty piece. At the last piece `plus` is npos and substr takes
// the rest.
template <typename F>
void for_each_piece(std::string_view text, F&& f) {
    for (;;) {
        const auto plus = text.find('+');
        f(trim(text.substr(0, plus)));
        if (plus == std::string_view::npos) return;
        text.remove_prefix(plus + 1);
    }
}

AppError unsupported(const std::string& text, AppErrorReason reason = AppErrorReason::HotkeyUnsupported) {
    return AppError(AppErrorKind::Command, reason, "Unsupported hotkey combination: " + text);
}

}  // namespace

// Only a piece outside the five modifiers, compared by exact case, sets `has_key`.
// "Win+CapsLock+J" becomes "Super+J" with a key, "Ctrl+Shift" keeps its text but has no key, and
// "CapsLock" alone gives an empty text.
AcceleratorText to_accelerator(std::string_view hotkey) {
    AcceleratorText out;
    for_each_piece(hotkey, [&](std::string_view piece) {
        if (piece.empty()) return;
        if (piece != "Ctrl" && piece != "Alt" && piece != "Shift" && piece != "Win" && piece != "CapsLock") {
            out.has_key = true;
        }
        if (piece == "CapsLock") return;
        if (!out.text.empty()) out.text += '+';
        out.text += piece == "Win" ? std::string_view("Super") : piece;
    });
    return out;
}

std::optional<shell::Accelerator> RepeatHotkeySlot::get() const {
    std::lock_guard g(lock_);
    return shortcut_;
}

// The old shortcut is released before the new text is looked at, so an empty text clears it and a
// failure further down leaves the slot empty. The slot's lock is held across the plugin calls,
// which keeps two concurrent changes from interleaving.
AppResult<void> register_repeat_hotkey(const RepeatLastServices& services, const std::string& hotkey) {
    RepeatHotkeySlot& slot = services.registered;
    std::lock_guard slot_guard(slot.lock_);
    auto& plugin = shell::global_shortcuts();
    if (slot.shortcut_) {
        (void)plugin.unregister_shortcut(*slot.shortcut_);
        slot.shortcut_.reset();
    }
    const std::string text(trim(hotkey));
    if (text.empty()) {
        log::info(kHotkeyLog, "Repeat-last hotkey cleared");
        return {};
    }
    // Looked for before the accelerator is parsed, so "Ctrl+Mouse4" gets the reason
    // HotkeyMouseButton instead of the general HotkeyUnsupported.
    bool mouse = false;
    for_each_piece(text, [&](std::string_view p) { mouse = mouse || p == "Mouse4" || p == "Mouse5" || p == "MiddleMouse"; });
    if (mouse) {
        log::warn(kHotkeyLog,
                  "Hotkey '{}' uses a mouse button, which can't be a global shortcut; use a keyboard combo instead", text);
        return tl::unexpected(unsupported(text, AppErrorReason::HotkeyMouseButton));
    }
    const auto accel = to_accelerator(text);
    if (accel.text.empty() || !accel.has_key) return tl::unexpected(unsupported(text));
    auto parsed = shell::parse_accelerator(accel.text);
    if (!parsed) return tl::unexpected(unsupported(text));
    // Holds `services` by reference, so they must outlive the registration, not just this call.
    const auto on_press = [&services](const shell::Accelerator& shortcut, shell::ShortcutState state) {
        on_repeat_hotkey(services, shortcut, state);
    };
    if (auto r = plugin.register_shortcut(*parsed, on_press); !r) {
        return tl::unexpected(
            AppError(AppErrorKind::Command, AppErrorReason::HotkeyTaken, "Failed to register repeat hotkey: " + r.error()));
    }
    // Recorded only once the plugin has accepted it, so the next call unregisters a shortcut that
    // was really registered.
    slot.shortcut_ = *parsed;
    log::info(kHotkeyLog, "Repeat-last hotkey registered: {}", text);
    return {};
}

tl::expected<void, std::string> register_toggle_window_hotkey() {
    auto parsed = shell::parse_accelerator(std::string(kToggleWindowShortcut));
    if (!parsed) return tl::unexpected(parsed.error());
    return shell::global_shortcuts().register_shortcut(*parsed, on_toggle_window_hotkey);
}

void setup_global_shortcuts(const RepeatLastServices& repeat_last) {
    const bool wayland = !repeat_last.platform.simulated && repeat_last.platform.session &&
                         repeat_last.platform.session->facts().wayland();
    hotkeys::hotkey_paths().set_session(wayland);
    hotkeys::hotkey_paths().set_available(hotkeys::HotkeyPath::InputDevices,
                                          wayland && repeat_last.platform.keyboard_reads_input_devices);
    std::shared_ptr<shell::PortalGlobalShortcuts> portal;
    if (repeat_last.platform.simulated) {
        shell::install_global_shortcuts(std::make_shared<shell::SimGlobalShortcuts>(app::run_here_or_on_ui_thread));
    } else {
        // Made on Wayland too, where it becomes the portal's fallback; if it fails there, the
        // portal is built with a null one.
        auto x11 = shell::make_x11_global_shortcuts(app::run_on_ui_thread);
        if (!x11) log::warn(kHotkeyLog, "Global shortcuts unavailable: {}", x11.error());
        if (wayland) {
            // The desktop's portal first; the X11 grabs serve the Xwayland
            // windows until it has bound the shortcuts, and for good when it
            // cannot.
            const auto combo = hotkeys::unpack_hotkey(repeat_last.hotkeys.recording_hotkey_word());
            portal = std::make_shared<shell::PortalGlobalShortcuts>(shell::PortalShortcutsOptions{
                .fallback = x11 ? *x11 : nullptr,
                .dictation_trigger = shell::portal_trigger(combo),
                .on_dictation = [](bool pressed) {
                    app::emit_event(std::string(hotkeys::kBindingEvent), nlohmann::json{{"edge", pressed ? "press" : "release"}});
                },
                .cancel_trigger =
                    shell::portal_cancel_trigger(hotkeys::unpack_hotkey(repeat_last.hotkeys.cancel_hotkey_word())),
                .on_cancel = [] { app::emit_event(std::string(hotkeys::kBindingEvent), nlohmann::json{{"edge", "cancel"}}); },
                .paths = &hotkeys::hotkey_paths(),
                .post = app::run_on_ui_thread,
            });
            shell::install_global_shortcuts(portal);
        } else if (x11) {
            shell::install_global_shortcuts(*x11);
        }
    }
    // Comes after the install because both registrations go through shell::global_shortcuts(). A
    // failure of either is logged and does not stop the other, and the portal starts only after
    // both were tried.
    if (auto r = register_toggle_window_hotkey(); !r) log::error(kHotkeyLog, "Failed to register global hotkeys: {}", r.error());
    const auto repeat = settings_cache::get_str("repeat_last_hotkey", "");
    if (auto r = register_repeat_hotkey(repeat_last, repeat); !r) {
        log::error(kHotkeyLog, "Failed to register repeat hotkey '{}': {}", repeat, r.error().message());
    }
    if (portal) portal->start();
}

void on_repeat_hotkey(const RepeatLastServices& services, const shell::Accelerator&, shell::ShortcutState state) {
    // Other states than a press are ignored, so letting go of the keys does not insert a second
    // time. The trim below only tests for blank text; the transcript goes in with its own white
    // space.
    if (state != shell::ShortcutState::Pressed || !services.hotkeys.hotkeys_armed()) return;
    auto transcript = services.last_transcript();
    if (!transcript || trim(*transcript).empty()) return;
    const auto hwnd = services.hotkeys.last_target_hwnd();
    text_insertion::CoreRequest request;
    if (hwnd) request.target = static_cast<text_insertion::WindowId>(*hwnd);
    request.text = *transcript;
    request.method = text_insertion::parse_insert_method(settings_cache::get_str("insert_method", "auto"));
    // The shortcut is a desktop event outside any dictation: it types through
    // the program's platform, which outlives every shortcut.
    auto task = [request, &clock = services.clock, &platform = services.platform, &hotkeys = services.hotkeys] {
        // The request is copied into the task, but clock, platform and hotkeys are references and
        // must outlive it. The press has no caller to answer, so a failure goes to the log.
        if (auto r = text_insertion::insert_text_locked(platform, clock, hotkeys, request); !r) {
            log::warn(kHotkeyLog, "Repeat-last insertion failed: {}", r.error().display());
        }
    };
    services.spawn(task);
}

void on_toggle_window_hotkey(const shell::Accelerator& shortcut, shell::ShortcutState state) {
    if (state != shell::ShortcutState::Pressed) return;
    log::info(kHotkeyLog, "Toggle window hotkey pressed: {}", shortcut.to_string());
    auto* shell = app::current_shell();
    const std::string label(kToggledWindowLabel);
    if (!shell || !shell->has_window(label)) return;
    auto visible = shell->is_window_visible(label);
    // A failed visibility query counts as hidden, so the press then shows the window.
    if (visible && *visible) {
        (void)shell->hide_window(label);
    } else {
        shell::show_and_focus_window(*shell, label);
    }
}

}  // namespace brimvale::desktop
