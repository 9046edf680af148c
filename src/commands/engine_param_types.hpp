#pragma once
// Type checks of the engine-command parameters whose wrong type would
// otherwise read as absent and silently pick a default that changes
// something: a flag sent as "yes" turning a mode off, a profile id sent as a
// number clearing the profile, "delete_files": "no" deleting files. A value of
// the wrong type is refused with the intake's argument error text, "invalid
// argument '<key>' of command '<command>': expected <type>"; an absent key
// keeps its documented default.

#include "app_error.hpp"
#include "engine/router/engine_command_table.hpp"

#include <nlohmann/json.hpp>

namespace brimvale::commands {

AppResult<void> check_engine_param_types(engine::router::EngineCommand command, const nlohmann::json& params);

}  // namespace brimvale::commands
