#pragma once
// The administrator mode: switching `run_as_admin` on from a process that is
// not elevated relaunches the executable with administrator rights (after
// the system's prompt) and ends this process 400 ms later; switching it off
// removes the elevated logon task and, when there was one, restores the
// ordinary login entry. An elevated process re-registers the task at every
// start so that it keeps pointing at the current executable.
//
// Systems without elevation (Linux) have no task, a relaunch fails, and the
// status says `supported` false.
// Log target `brimvale_lib::admin_run`.

#include "errors/app_error.hpp"
#include "desktop/autostart_status.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

namespace brimvale::desktop {

// How long the old process lives on after a successful elevated relaunch.
inline constexpr std::chrono::milliseconds kRelaunchExitDelay{400};

// What the mode switch reaches besides the platform; tests replace it.
struct AdminRelaunchOps {
    // Ends this process with exit code 0 after kRelaunchExitDelay, on a thread
    // of its own; returns at once.
    std::function<void()> exit_after_relaunch;
};
AdminRelaunchOps default_admin_relaunch_ops();

// Writes `run_as_admin` into settings.json (under the settings file lock,
// stamped as the program's own write, then the cache reload); no
// settings-changed event. Errors "persist run_as_admin: {}".
tl::expected<void, std::string> persist_run_as_admin(bool value);

// Switches the mode; answers the status read again afterwards. Errors are
// of the Command kind.
AppResult<RunAsAdminStatus> set_run_as_admin(bool enabled, const AdminRelaunchOps& ops = default_admin_relaunch_ops());

// The engine command: {enabled: bool} required, else "Missing 'enabled'
// boolean parameter".
AppResult<nlohmann::json> set_run_as_admin_command(const nlohmann::json& params,
                                                   const AdminRelaunchOps& ops = default_admin_relaunch_ops());

// Once per start, on a thread of its own: when the process is elevated, the
// mode is on and autostart is active, registers the task again.
void reconcile_admin_autostart();

}  // namespace brimvale::desktop
