/*
 * Takes a named engine request from the interface through a fixed sequence: the name is looked up,
 * its arguments are checked, then the router answers. The first failure ends the path with one
 * call of `done`. Only failures after routing are reported, because refusals return before the
 * router's callback is made.
 */
#include "commands/engine_command.hpp"

#include "commands/engine_command_checks.hpp"
#include "reporting/error_report.hpp"
#include "engine/router/router.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace brimvale::commands {
namespace {

constexpr auto kLogTarget = "brimvale_lib::commands";
constexpr auto kReportSource = "app_error";

void file_engine_failure(engine::router::EngineCommand command, const AppError& error) {
    const auto code = error.report_name();
    if (code.empty()) return;  // kinds that are never filed
    reporting::report_error(reporting::ErrorReport{kReportSource, std::string(code), error.display(),
                             std::string(engine::router::engine_command_name(command)), std::nullopt});
}

}  // namespace

void engine_command(const engine::router::RouterServices& router, const std::string& name, nlohmann::json params,
                    EngineAnswer done) {
    const auto command = engine::router::parse_engine_command(name);
    if (!command) {
        log::warn(kLogTarget, "[SECURITY] Blocked unauthorized command: {}", name);
        done(tl::unexpected(AppError::command(fmt::format("Command not allowed: {}", name))));
        return;
    }
    // The check may rewrite paths inside `params`, so it has to run before `params` is moved into
    // shared ownership below; the router then reads the rewritten values.
    if (auto checked = check_engine_command_arguments(*command, params); !checked) {
        done(tl::unexpected(checked.error()));
        return;
    }
    // The parameters live until the router has read them; the blocking-pool
    // commands take their own copy.
    auto owned = std::make_shared<nlohmann::json>(std::move(params));
    engine::router::route_engine_command(
        router, *command, *owned, [command = *command, owned, done = std::move(done)](engine::router::EngineResult result) {
            // Reads the error, so it comes before the result is moved into `done`.
            if (!result) file_engine_failure(command, result.error());
            done(std::move(result));
        });
}

}  // namespace brimvale::commands
