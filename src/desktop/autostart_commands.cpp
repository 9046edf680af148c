/*
 * Turns the autostart functions into JSON command answers and registers them with the engine
 * router. Each request reaches a handler that ignores its parameters, since the command itself
 * says whether to switch on, switch off or query. The shared status functions do the work, and
 * their result or error is passed back.
 */
#include "desktop/autostart_commands.hpp"

#include "desktop/autostart_status.hpp"
#include "engine/router/router.hpp"
#include "runtime/relaunch.hpp"

namespace brimvale::desktop {
namespace {

using Json = nlohmann::json;

// An error passes through unchanged, so the caller sees the same kind and text that the status
// functions produced.
AppResult<Json> autostart_answer(const AppResult<AutostartStatus>& status) {
    if (!status) return tl::unexpected(status.error());
    return autostart_status_json(*status);
}

}  // namespace

AppResult<Json> get_run_as_admin_status() {
    Json status = run_as_admin_status_json(run_as_admin_status());
    status["justRelaunched"] = take_just_relaunched();
    return status;
}

AppResult<Json> query_autostart_command() { return autostart_answer(query_autostart()); }

AppResult<Json> set_autostart_command(bool enabled) { return autostart_answer(set_autostart_enabled(enabled)); }

void register_autostart_commands(engine::router::EngineHandlers& handlers) {
    using engine::router::DirectHandler;
    using engine::router::EngineCommand;
    handlers.add(EngineCommand::EnableAutostart,
                 DirectHandler([](const Json&) { return set_autostart_command(true); }));
    handlers.add(EngineCommand::DisableAutostart,
                 DirectHandler([](const Json&) { return set_autostart_command(false); }));
    handlers.add(EngineCommand::GetAutostartStatus,
                 DirectHandler([](const Json&) { return query_autostart_command(); }));
    handlers.add(EngineCommand::GetRunAsAdminStatus,
                 DirectHandler([](const Json&) { return get_run_as_admin_status(); }));
}

}  // namespace brimvale::desktop
