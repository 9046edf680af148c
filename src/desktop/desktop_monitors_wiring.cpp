#include "desktop/desktop_monitors_wiring.hpp"

#include "commands/shell_services.hpp"
#include "desktop/admin_relaunch.hpp"
#include "desktop/display_monitor.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "desktop/hang_watchdog.hpp"
#include "desktop/process_monitor.hpp"
#include "engine/dictation/services.hpp"
#include "engine/router/router.hpp"
#include "startup/startup_services.hpp"

#include <system_error>
#include <thread>

namespace brimvale::desktop {

void install_desktop_monitors(engine::audio::Services& services) {
    startup::update_startup_services([](startup::StartupServices& s) {
        s.start_hang_watchdog = [](std::uint64_t) { start_hang_watchdog(); };
        s.start_display_monitor = [](std::optional<std::uint64_t>) { start_display_monitor(); };
        s.cleanup_display_monitor = [] { cleanup_display_monitor(); };
        s.start_fullscreen_monitor = [] { start_fullscreen_monitor(); };
        s.reconcile_admin_autostart = [] {
            try {
                std::thread(reconcile_admin_autostart).detach();
            } catch (const std::system_error&) {
                // Reconciled at the next start.
            }
        };
    });
    services.delivery.watched_process_running = process_monitor_target_running;
    engine::router::install_engine_handler(engine::router::EngineCommand::SetRunAsAdmin,
                                           engine::router::DirectHandler([](const nlohmann::json& params) {
                                               return set_run_as_admin_command(params);
                                           }));
}

}  // namespace brimvale::desktop
