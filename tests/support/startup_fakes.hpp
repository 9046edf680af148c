#pragma once
// Start-up services and shutdown steps for tests that do not look at them:
// every call does nothing (the tray builds, the shortcuts register,
// push-to-talk records nothing) and the three optional members are absent,
// as in the program. A test that looks at one replaces it.

#include "support/hotkey_fakes.hpp"
#include "support/router_fakes.hpp"
#include "startup/setup_hook.hpp"
#include "startup/shutdown.hpp"
#include "startup/startup_services.hpp"

#include <filesystem>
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
        .setup_global_shortcuts = [] {},
        .register_global_shortcut = std::nullopt,
        .on_toggle_window_shortcut = std::nullopt,
        .start_hotkey_listener = startup::start_push_to_talk_poller,
        .recording_backend = idle_recording_backend(),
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
