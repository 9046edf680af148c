/*
 * Connects the administrator mode to the program by adding its command handler to the router and
 * running the autostart reconciliation on a detached thread.
 */
#include "desktop/desktop_monitors_wiring.hpp"

#include "desktop/admin_relaunch.hpp"
#include "desktop/process_monitor.hpp"
#include "engine/router/router.hpp"

#include <system_error>
#include <thread>

namespace brimvale::desktop {

void reconcile_admin_autostart_in_background() {
    // The std::thread constructor throws when the system cannot start a thread; uncaught, that
    // would break the start-up.
    try {
        std::thread(reconcile_admin_autostart).detach();
    } catch (const std::system_error&) {
        // Reconciled at the next start.
    }
}

void register_admin_mode_commands(engine::router::EngineHandlers& handlers) {
    handlers.add(engine::router::EngineCommand::SetRunAsAdmin,
                 engine::router::DirectHandler([](const nlohmann::json& params) {
                     return set_run_as_admin_command(params);
                 }));
}

}  // namespace brimvale::desktop
