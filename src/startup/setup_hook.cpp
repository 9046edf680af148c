/*
 * Drives the setup sequence and holds the parts of it that depend on settings. setup_app calls the
 * private helpers in order; hook_main_window stores the native window handle that the push-to-talk
 * poller later reads through start_push_to_talk_poller. restore_hotkeys and
 * start_process_monitor_if_asked each read settings.json from disk for themselves and treat a
 * value of the wrong type like a missing one. The listeners registered here keep references to the
 * service records, so those records have to outlive the shell.
 */
#include "startup/setup_hook.hpp"

#include "page_context/identity.hpp"
#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "log/log.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"
#include "startup/event_listeners.hpp"
#include "runtime/shutdown.hpp"
#include "startup/startup_services.hpp"
#include "startup/startup_task.hpp"
#include "data/startup_notes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <variant>

namespace brimvale::startup {
namespace {

constexpr auto kLog = "brimvale_lib";
constexpr auto kWindowLog = "brimvale_lib::platform::window";
constexpr auto kDisplayLog = "brimvale_lib::display_monitor";
constexpr auto kTrayLog = "brimvale_lib::tray";
constexpr auto kHotkeysLog = "brimvale_lib::hotkeys";
constexpr auto kPttLog = "brimvale_lib::hotkeys::ptt";
constexpr auto kMainWindow = "main";

// The string elements of an array member (others skipped; a missing key or
// a non-array gives none).
std::vector<std::string> string_elements(const nlohmann::json& settings, const char* key) {
    std::vector<std::string> out;
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_array()) return out;
    // Order is kept, so ["Ctrl", 5, "R"] gives "Ctrl" and "R".
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// A missing key and a value that is not a string both give "", which the callers here treat as
// "not set".
std::string string_member(const nlohmann::json& settings, const char* key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void hook_main_window(shell::Shell& shell, const StartupServices& services) {
    const auto handle = shell.native_window(kMainWindow);
    if (handle && *handle != 0) {
        // setup_app hooks the window before it restores the hotkeys, so this handle is in place
        // when the poller starts asking for its own main window.
        commands::own_main_hwnd().exchange(*handle);
        log::debug(kWindowLog, "Foreground tracking initialized with our HWND: {}", *handle);
    }
    // Called even without a handle; the optional passes the "unknown window" case on to the
    // monitor.
    services.start_display_monitor(handle);
    log::info(kDisplayLog, "[DisplayMonitor] Monitoring initialized");
    // The webview's transparent background comes from the window's RGBA
    // visual; there is no system backdrop or non-client paint to suppress.
    if (handle) services.start_hang_watchdog(*handle);
}

// Sets the push-to-talk state first, then starts the listener over it, then registers the global
// shortcuts by whichever way the variant holds. A hotkey that cannot be set is logged and does not
// stop the ones after it, except for the toggle shortcut in the shell branch.
void restore_hotkeys(const StartupServices& services, const commands::ShellServices& shell_services) {
    // This one read serves the whole function. If it fails, the listener is still started and the
    // toggle shortcut is still set up; only the hotkeys that come from settings are left out.
    const auto settings = settings_cache::read_settings_object_from_disk();
    if (!settings || !settings->is_object()) {
        log::info(kHotkeysLog, "Could not read/parse settings.json for hotkey restore");
    } else if (const auto enabled = settings->find("hotkeys_enabled");
               enabled != settings->end() && enabled->is_boolean() && !enabled->get<bool>()) {
        // Only an explicit boolean false gets here. A missing hotkeys_enabled, or one of another
        // type, counts as enabled and goes on to the combination below.
        shell_services.hotkeys.apply_hotkeys_enabled_setting(false);
        log::info(kHotkeysLog, "Hotkeys disabled per settings");
    } else {
        // The setting is an array of key names: ["Ctrl", "Shift", "R"] becomes "Ctrl+Shift+R". An
        // empty or missing array gives "", and the recording hotkey is then left as it is.
        const auto combo = fmt::format("{}", fmt::join(string_elements(*settings, "hotkey_combination"), "+"));
        if (!combo.empty()) {
            if (auto set = shell_services.hotkeys.set_recording_hotkey(combo); set) {
                log::info(kHotkeysLog, "Restored hotkey from settings: {}", combo);
            } else {
                log::info(kHotkeysLog, "Failed to restore hotkey '{}': {}", combo, set.error().message());
            }
        }
    }

    // Kept as a lambda because the two branches below need it at different points: before the
    // plug-in's setup in one, after the repeat hotkey in the other.
    const auto restore_cancel_hotkey = [&] {
        if (!settings || !settings->is_object()) return;
        if (const auto cancel = string_member(*settings, "cancel_hotkey"); !cancel.empty()) {
            if (auto set = shell_services.hotkeys.set_cancel_hotkey(cancel); !set) {
                log::info(kHotkeysLog, "Failed to register cancel hotkey '{}': {}", cancel, set.error().message());
            }
        }
    };

    // Runs whatever the settings said, also with the hotkeys disabled; the state set above is what
    // tells the two cases apart.
    services.start_hotkey_listener(shell_services);
    log::info(kPttLog, "Hotkey listener started (mode-aware state machine, polling the keyboard state)");

    if (const auto* plugin = std::get_if<PluginShortcuts>(&services.global_shortcuts)) {
        // Before the plug-in, which binds the cancel hotkey with the others
        // where the desktop's portal takes it.
        restore_cancel_hotkey();
        // The plug-in, "Ctrl+Shift+W" and repeat_last_hotkey in one step.
        plugin->setup();
    } else {
        const auto& through_shell = std::get<ShellShortcuts>(services.global_shortcuts);
        // The handler is copied into the lambda, so the registered shortcut does not depend on the
        // variant it was read from.
        const auto toggle = [handler = through_shell.on_toggle_window] { handler(); };
        if (auto reg = through_shell.register_shortcut(kToggleWindowShortcut, toggle); !reg) {
            log::warn(kLog, "Failed to register global hotkeys: {}", reg.error());
            return;
        }
        // The toggle shortcut needs no settings and is registered by now; the repeat and cancel
        // hotkeys have nothing to be restored from.
        if (!settings || !settings->is_object()) return;
        if (const auto repeat = string_member(*settings, "repeat_last_hotkey"); !repeat.empty()) {
            if (auto reg = shell_services.register_repeat_hotkey(repeat); !reg) {
                log::info(kHotkeysLog, "Failed to register repeat hotkey '{}': {}", repeat, reg.error().message());
            }
        }
        restore_cancel_hotkey();
    }
    if (!settings || !settings->is_object()) return;
    log::info(kHotkeysLog,
              "Global hotkeys registered (keyboard-state polling for Push-to-Talk, global_shortcut for toggle window)");
}

void start_process_monitor_if_asked(const commands::ShellServices& shell_services) {
    const auto settings = settings_cache::read_settings_object_from_disk();
    if (!settings || !settings->is_object()) return;
    const auto enabled = settings->find("auto_unload_enabled");
    // The opposite default to hotkeys_enabled: only an explicit boolean true starts the monitor,
    // and a missing or mistyped value leaves it off.
    if (enabled == settings->end() || !enabled->is_boolean() || !enabled->get<bool>()) return;
    const auto programs = string_elements(*settings, "auto_unload_programs");
    // Noted before the empty check, so an enabled setting with an empty list is recorded too,
    // although no monitor starts for it.
    note_auto_unload_applied(programs);
    if (programs.empty()) return;
    log::info(kLog, "Starting process monitor for auto-unload: {}", bracketed_quoted_list(programs));
    // The outcome comes through this callback, so a failure is logged here and setup_app does not
    // see it.
    shell_services.start_process_monitor(programs, [](AppResult<nlohmann::json> result) {
        if (!result) log::warn(kLog, "Failed to start process monitor: {}", result.error().display());
    });
}

}  // namespace

std::string bracketed_quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    // Each item is quoted before the join, so a comma inside a name cannot be mistaken for a
    // separator. An empty list gives "[]".
    for (const auto& i : items) quoted.push_back(settings_json::quoted(i));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Does nothing when there is no current shell. The ids returned by listen are not kept, so these
// listeners are not taken off again here.
void register_event_listeners(const StartupServices& startup_services, const commands::ShellServices& shell_services,
                              engine::dictation::Services* services) {
    auto* shell = app::current_shell();
    if (!shell) return;
    // Both records are captured by reference and used whenever the event arrives, long after this
    // function has returned.
    shell->listen("bv:settings_changed", [&startup_services, &shell_services](const nlohmann::json& payload) {
        on_settings_changed_event(startup_services, shell_services, payload);
    });
    if (services) {
        shell->listen("bv:tray_toggle_recording",
                      [services](const nlohmann::json& payload) { on_tray_toggle_recording(*services, payload); });
    }
    // One handler serves the three recording events. It passes on the payload alone, so the
    // receiver is not told the event's name.
    const auto recording_state = [&startup_services](const nlohmann::json& payload) {
        startup_services.on_recording_state_event(payload);
    };
    for (const char* name : {"bv:recording_started", "bv:recording_stopped", "bv:recording_cancelled"}) {
        shell->listen(name, recording_state);
    }
}

// Readiness and the main window are handed over as calls, not values, so the poller gets the
// current answer each time it asks. This matters because the poller starts before the start-up
// task has made the engine ready.
void start_push_to_talk_poller(const commands::ShellServices& shell, RequiredShared<hotkeys::PttActions> actions,
                               std::thread taker) {
    hotkeys::start_hotkey_listener(
        {
            .hotkeys = shell.hotkeys,
            .events = shell.events,
            .actions = std::move(actions),
            .engine_ready = [] { return engine_ready(); },
            .own_main_window = [] { return static_cast<std::int64_t>(commands::own_main_hwnd().load()); },
        },
        std::move(taker));
}

void setup_app(const StartupServices& services, const commands::ShellServices& shell_services,
               const SetupOptions& options) {
    log::info(kLog, "{} v{} started", page_context::kProductName, page_context::kAppVersion);
    startup_notes::flush_startup_notes();

    auto* shell = app::current_shell();
    // Without a shell or a main window the whole hook is skipped, the display monitor and the hang
    // watchdog included; the steps below still run.
    if (shell && shell->has_window(kMainWindow)) hook_main_window(*shell, services);

    services.start_fullscreen_monitor();
    if (auto tray = services.build_tray(shell_services); tray) {
        log::info(kTrayLog, "System tray created (native menu)");
    } else {
        log::warn(kTrayLog, "Failed to create system tray: {}", tray.error());
    }
    services.reconcile_admin_autostart();
    services.start_tray_refresh();

    register_event_listeners(services, shell_services, options.services);
    restore_hotkeys(services, shell_services);
    start_process_monitor_if_asked(shell_services);

    if (options.spawn_startup_task) {
        options.spawn_startup_task();
    } else {
        // The task keeps a reference to the services and goes on after setup_app has returned.
        spawn_startup_task(services);
    }
}

}  // namespace brimvale::startup
