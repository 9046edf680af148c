#pragma once
// What the setup hook, the start-up task and the event listeners reach in
// subsystems that own the work (desktop integration, hotkeys and voice
// commands, audio, model management, diagnostics). The Program builds the value
// once with `wire_startup_services` and hands it by reference to what reads
// it; it outlives the shell. Its members are RequiredCall, so a build that
// leaves one out does not compile.

#include "errors/app_error.hpp"
#include "commands/shell_services.hpp"
#include "data/data_folder_status.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brimvale::startup {

using Json = nlohmann::json;

// The global-shortcut plug-in registers "Ctrl+Shift+W" and the repeat-last
// shortcut itself (UI thread), and the setup hook goes on with the cancel
// hotkey.
struct PluginShortcuts {
    RequiredCall<void()> setup;
};

// Global shortcuts through the shell: the setup hook registers
// "Ctrl+Shift+W" (after unregistering it) with `on_toggle_window` as its
// handler, then the repeat hotkey and the cancel hotkey itself. When the
// toggle shortcut cannot be registered, the repeat and cancel hotkeys are
// skipped.
struct ShellShortcuts {
    RequiredCall<tl::expected<void, std::string>(const std::string& accelerator, std::function<void()> handler)>
        register_shortcut;
    RequiredCall<void()> on_toggle_window;
};

// The program uses the plug-in.
using GlobalShortcuts = std::variant<PluginShortcuts, ShellShortcuts>;

struct StartupServices {
    // --- Desktop integration (setup hook) ---
    // The display monitor with the main window's id (nothing when unknown).
    RequiredCall<void(std::optional<std::uint64_t> main_window)> start_display_monitor;
    RequiredCall<void(std::uint64_t main_window)> start_hang_watchdog;
    RequiredCall<void()> start_fullscreen_monitor;
    RequiredCall<tl::expected<void, std::string>(const commands::ShellServices&)> build_tray;
    RequiredCall<void()> reconcile_admin_autostart;
    RequiredCall<void()> start_tray_refresh;
    // Listener of bv:recording_started / _stopped / _cancelled.
    RequiredCall<void(const Json& payload)> on_recording_state_event;
    // How the global shortcuts are registered (see GlobalShortcuts).
    GlobalShortcuts global_shortcuts;

    // --- Hotkeys and voice commands ---
    // Starts push-to-talk over the hotkeys' state and events of `shell`: in
    // the program start_push_to_talk (push_to_talk_wiring.hpp), the poller
    // and the dictation pipeline's taker of its actions.
    RequiredCall<void(const commands::ShellServices& shell)> start_hotkey_listener;
    // Empties the voice commands' cache (drop_voice_commands_cache).
    RequiredCall<void()> drop_voice_command_cache;

    // --- Start-up task ---
    // The engine's initialisation with its history database (blocking), and
    // one pass of the periodic history retention over the same database.
    RequiredCall<void()> init_engine;
    RequiredCall<void()> run_history_retention_pass;
    // The active engine's model: its automatic load and its warm-up (both
    // blocking), and the idle watcher that unloads it later.
    RequiredCall<void()> autoload_active_model;
    RequiredCall<AppResult<Json>()> warmup_active_model;
    RequiredCall<void()> start_idle_watcher;
    RequiredCall<void()> warmup_audio_device;      // blocking; audio subsystem
    RequiredCall<void()> verify_installed_models;  // model management
    RequiredCall<void()> cleanup_logs;             // blocking; diagnostics
    // Sends the held crash records (the non-blank lines, oldest first) to the
    // error relay and keeps the hold file in step; asynchronous on its side.
    // `held_unreadable`: the hold file could not be read and is never written.
    RequiredCall<void(const std::vector<std::string>& lines, const std::filesystem::path& held,
                      bool held_unreadable)>
        flush_panic_spool;
    // What the start's write probe found about the settings and data folders
    // (the program's); a refusal is announced once the windows listen.
    const data_folder_status::DataFolderStatus& data_folder;
};

}  // namespace brimvale::startup
