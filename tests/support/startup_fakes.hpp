#pragma once
// Start-up services and shutdown steps for tests that do not look at them:
// every call does nothing (the tray builds, the plug-in registers the
// shortcuts as in the program, push-to-talk's actions are taken by nobody,
// so nothing records). A test that looks at one replaces it.

#include "hotkeys/ptt_actions.hpp"
#include "support/router_fakes.hpp"
#include "startup/setup_hook.hpp"
#include "runtime/shutdown.hpp"
#include "startup/startup_services.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

inline startup::StartupServices neutral_startup_services() {
    using Unit = tl::expected<void, std::string>;
    return {
        .start_display_monitor = [](std::optional<std::uint64_t>) {},
        .start_hang_watchdog = [](std::uint64_t) {},
        .start_fullscreen_monitor = [] {},
        .build_tray = [](const commands::ShellServices&) -> Unit { return {}; },
        .reconcile_admin_autostart = [] {},
        .start_tray_refresh = [] {},
        .on_recording_state_event = [](const startup::Json&) {},
        .global_shortcuts = startup::PluginShortcuts{[] {}},
        .start_hotkey_listener = [](const commands::ShellServices& shell) {
            startup::start_push_to_talk_poller(shell, std::make_shared<hotkeys::PttActions>());
        },
        .drop_voice_command_cache = [] {},
        .init_engine = [] {},
        .run_history_retention_pass = [] {},
        .autoload_active_model = [] {},
        .warmup_active_model = []() -> AppResult<startup::Json> { return startup::Json::object(); },
        .start_idle_watcher = [] {},
        .warmup_audio_device = [] {},
        .verify_installed_models = [] {},
        .cleanup_logs = [] {},
        .flush_panic_spool = [](const std::vector<std::string>&, const std::filesystem::path&, bool) {},
        .data_folder = writable_data_folders(),
    };
}

}  // namespace brimvale::testing
