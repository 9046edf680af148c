#pragma once
// The IPC command `engine_command` {command, params}: the name becomes an
// EngineCommand (anything outside the table is refused and logged as a
// security event, never filed), the command's argument check runs, the
// router answers, and a failure of the router is filed as an error report
// (except DownloadCancelled, InsufficientDiskSpace, ModelLoading and ApiAuth)
// before it is answered. Each invocation is independent; nothing is locked.
// Log target `brimvale_lib::commands`.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace brimvale::engine::router {
struct RouterServices;
}  // namespace brimvale::engine::router

namespace brimvale::commands {

using EngineAnswer = std::function<void(AppResult<nlohmann::json>)>;

// Answers through `done` exactly once (possibly later, on another thread).
// `router` outlives the answer.
void engine_command(const engine::router::RouterServices& router, const std::string& name, nlohmann::json params,
                    EngineAnswer done);

}  // namespace brimvale::commands
