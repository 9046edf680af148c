#pragma once
// The engine commands and shell commands of autostart and the administrator
// mode's status: enable_autostart, disable_autostart and
// get_autostart_status answer {"enabled", "exe_path"}; get_run_as_admin_status
// answers the administrator mode's status. None keeps state of its own apart
// from the relaunch flag, which get_run_as_admin_status reads and clears.

#include "errors/app_error.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

namespace brimvale::desktop {

// RunAsAdminStatus plus "justRelaunched", which reads and clears
// take_just_relaunched: only the first call after a relaunch sees true.
AppResult<nlohmann::json> get_run_as_admin_status();

// The autostart state as {"enabled", "exe_path"}, and switching it; the
// errors of query_autostart and set_autostart_enabled.
AppResult<nlohmann::json> query_autostart_command();
AppResult<nlohmann::json> set_autostart_command(bool enabled);

// Adds to `handlers` enable_autostart, disable_autostart,
// get_autostart_status and get_run_as_admin_status. Once at start-up.
void register_autostart_commands(engine::router::EngineHandlers& handlers);

}  // namespace brimvale::desktop
