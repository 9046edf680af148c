/*
 * Translates outside stimuli into calls on the services or into shell events. Launch arguments
 * take two steps: on_second_instance emits them as events, and listen_for_bindings passes the
 * binding ones to the hotkey object. Settings events are compared with the auto-unload list last
 * applied, the one piece of state kept here, under its own lock. The functions that use the shell
 * directly fetch it at each call and do without it when there is none.
 */
#include "startup/event_listeners.hpp"

#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "commands/shell_services.hpp"
#include "hotkeys/binding_hotkey.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "startup/startup_services.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::startup {
namespace {

constexpr auto kLog = "brimvale_lib";
constexpr auto kUpdateLog = "brimvale_lib::update_notification";
constexpr auto kMainWindow = "main";
// The press or release a later launch handed over, to the binding hotkey.
constexpr auto kHotkeysEnabledKey = "hotkeys_enabled";

constexpr auto kAutoUnloadEnabledKey = "auto_unload_enabled";
constexpr auto kAutoUnloadProgramsKey = "auto_unload_programs";

// The auto-unload settings the monitor last followed (nothing: not yet applied).
std::mutex g_auto_unload_lock;
// Guarded by g_auto_unload_lock. Unset differs from every list, even an empty one, so the first
// settings event always acts; an empty list means the monitor is to be stopped.
std::optional<std::vector<std::string>> g_auto_unload_applied;

// Starts, restarts or stops the auto-unload monitor to follow the settings:
// it runs while auto-unload is on and lists programs. Unchanged settings
// leave a running monitor alone.
void follow_auto_unload_settings(const commands::ShellServices& services) {
    std::vector<std::string> programs;
    // Switched off, a missing list and a list without strings all end as the same empty list, so
    // going from one to another changes nothing.
    if (settings_cache::get_bool(kAutoUnloadEnabledKey, false)) {
        if (const auto list = settings_cache::get(kAutoUnloadProgramsKey); list && list->is_array()) {
            for (const auto& entry : *list) {
                if (entry.is_string()) programs.push_back(entry.get<std::string>());
            }
        }
    }
    {
        // Held only to compare and store, so the service calls below run without it. Storing
        // before the start makes a second event with the same settings return here instead of
        // starting the monitor again.
        std::lock_guard hold(g_auto_unload_lock);
        // The comparison respects order: {"a", "b"} stored as {"b", "a"} restarts the monitor.
        if (g_auto_unload_applied == programs) return;
        g_auto_unload_applied = programs;
    }
    if (programs.empty()) {
        services.stop_process_monitor();
        return;
    }
    // The outcome arrives through the callback, so a failure can only be logged here; nobody waits
    // for it.
    services.start_process_monitor(programs, [](AppResult<Json> result) {
        if (!result) log::warn(kLog, "Failed to start process monitor: {}", result.error().display());
    });
}

}  // namespace

// Returns to the unset state, so the next settings event acts whatever the stored list is.
void reset_auto_unload_follow_for_testing() {
    std::lock_guard hold(g_auto_unload_lock);
    g_auto_unload_applied.reset();
}

// Only records and starts nothing. Once {"a"} is noted, a "*" event with auto-unload on and that
// same list stored leaves the monitor alone.
void note_auto_unload_applied(const std::vector<std::string>& programs) {
    std::lock_guard hold(g_auto_unload_lock);
    g_auto_unload_applied = programs;
}

void on_settings_changed_event(const StartupServices& startup_services, const commands::ShellServices& services,
                               const Json& payload) {
    if (!payload.is_object()) return;
    const auto key = payload.find("key");
    if (key == payload.end() || !key->is_string()) return;
    // Refers into `payload`, so it is valid only during this call.
    const auto& name = key->get_ref<const std::string&>();
    if (name == "*" || name == kHotkeysEnabledKey) {
        // The settings are already reloaded when the event arrives.
        services.hotkeys.apply_hotkeys_enabled_setting(settings_cache::get_bool(kHotkeysEnabledKey, true));
    }
    // Separate from the chain below because "*" stands for all settings at once and has to reach
    // every reaction; in one else-if chain it would stop at the first.
    if (name == "*" || name == kAutoUnloadEnabledKey || name == kAutoUnloadProgramsKey) follow_auto_unload_settings(services);
    if (name == "*") {
        services.refresh_indicators();
        startup_services.drop_voice_command_cache();
    } else if (name == "language" || name == "disable_ssl_remote_server") {
        services.refresh_indicators();
    } else if (name == "voice_commands_list") {
        startup_services.drop_voice_command_cache();
    }
}

void on_tray_toggle_recording(engine::dictation::Services& services, const Json&) {
    // Returns at once and leaves the work to the runtime. The task keeps only a reference, so
    // `services` must outlive it.
    runtime::spawn([&services] { toggle_recording_from_tray(services); });
}

void toggle_recording_from_tray(engine::dictation::Services& services) {
    AppResult<engine::dictation::RecordingAnswer> result;
    // Asked when the task runs, not when the tray was clicked, so the choice follows the
    // recorder's state at that moment.
    if (services.recorder.is_recording()) {
        result = engine::dictation::stop_recording(services);
    } else {
        dictation_value::StartRequest request;
        // The focus now: clicking the tray leaves it where the user was.
        request.target_window = services.hotkeys.follow_foreground(
            *services.platform.windows, static_cast<std::int64_t>(commands::own_main_hwnd().load()));
        result = engine::dictation::start_dictation(services, request);
    }
    if (!result) log::warn(kLog, "Tray toggle recording failed: {}", result.error().display());
}

// Does nothing without a shell or a binding, so it has to be called once the shell exists; it does
// not try again later.
void listen_for_bindings(std::shared_ptr<hotkeys::BindingHotkey> binding) {
    auto* shell = app::current_shell();
    if (!shell || !binding) return;
    // The listener holds a share of the binding, which therefore lives at least as long as the
    // listener does.
    shell->listen(std::string(hotkeys::kBindingEvent), [binding](const Json& payload) {
        if (!payload.is_object()) return;
        const auto edge = payload.find("edge");
        if (edge == payload.end() || !edge->is_string()) return;
        // The three texts exclude each other, and any other text does nothing. on_second_instance
        // sends only "press" and "release".
        if (*edge == "press") binding->handle(hotkeys::BindingEdge::Press);
        if (*edge == "release") binding->handle(hotkeys::BindingEdge::Release);
        if (*edge == "cancel") binding->handle(hotkeys::BindingEdge::Cancel);
    });
}

void on_second_instance(const std::vector<std::string>& args, const std::filesystem::path&) {
    // Looked for first, so a binding flag wins over a toggle: "--toggle --stop-transcription"
    // emits only the release.
    if (const auto edge = hotkeys::binding_edge_of(args)) {
        const bool press = *edge == hotkeys::BindingEdge::Press;
        log::info(kLog, "CLI: {} received", press ? hotkeys::kStartTranscriptionFlag : hotkeys::kStopTranscriptionFlag);
        // Sent as an event because this callback has no binding at hand; listen_for_bindings
        // receives it.
        app::emit_event(std::string(hotkeys::kBindingEvent), Json{{"edge", press ? "press" : "release"}});
        return;
    }
    for (const auto& arg : args) {
        if (arg == "--toggle-transcription" || arg == "--toggle") {
            log::info(kLog, "CLI: --toggle-transcription received");
            app::emit_event("bv:cli_toggle_recording", Json::object());
            // Stops at the first match: with both spellings given, a second toggle would undo the
            // first.
            return;
        }
    }
    auto* shell = app::current_shell();
    if (shell && shell->has_window(kMainWindow) && !settings_cache::e2e_mode()) {
        (void)shell->focus_window(kMainWindow);
    }
}

// Without a shell there is nowhere to send the click, so it ends in a warning.
void on_toast_activated() {
    auto* shell = app::current_shell();
    if (!shell) {
        log::warn(kUpdateLog, "update_notification: failed to emit activation event: {}", "no shell");
        return;
    }
    shell->emit("bv:update_notification_clicked", nullptr);
}

// Acts only on a focus event in the automated-run mode. A label without a native window is passed
// over, and a refused style change is logged while the run goes on.
void e2e_window_event_hook(const commands::ShellServices& services, const std::string& label,
                           shell::WindowEvent event) {
    if (event != shell::WindowEvent::Focused || !settings_cache::e2e_mode()) return;
    auto* shell = app::current_shell();
    if (!shell || !shell->native_window(label)) return;
    if (auto done = services.set_no_activate_style(label, true); done) {
        log::info(kLog, "[e2e] window '{}' took the foreground; activation refused from now on", label);
    } else {
        log::warn(kLog, "[e2e] could not refuse activation for '{}': {}", label, done.error());
    }
}

}  // namespace brimvale::startup
