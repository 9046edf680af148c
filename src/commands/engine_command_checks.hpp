#pragma once
// The argument checks engine_command applies before routing, for the
// commands whose parameters name paths, setting keys, URLs or window
// handles. A refusal is a Command error and the command is not routed.
//
// The path checks replace each accepted path in `params` by its canonical
// form, so the handler opens exactly the path that was checked.

#include "errors/app_error.hpp"
#include "engine/router/engine_command_table.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace brimvale::commands {

using Json = nlohmann::json;

// Longest setting key accepted, in bytes.
inline constexpr std::size_t kMaxSettingKeyBytes = 256;
// Characters of a refused URL repeated in the refusal.
inline constexpr std::size_t kUrlEchoChars = 50;

// Which roots a path may lie in: the user-data roots, plus the models
// folders for commands that handle model files.
enum class PathRoots { UserData, WithModelFolders };

// path, then each string of paths, then source_path, then each object of
// files (source_path, and local_name as a bare file name). Not an object:
// nothing is checked.
AppResult<void> validate_path_params(Json& params, PathRoots roots = PathRoots::WithModelFolders);
AppResult<void> validate_setting_key_param(const Json& params);
AppResult<void> validate_url_param(const Json& params);
AppResult<void> validate_target_hwnd_param(const Json& params);
// Characters of a refused model id repeated in the refusal.
inline constexpr std::size_t kModelIdEchoChars = 100;
// A model id is a name (catalogue id, file stem or hub name), never a path:
// one holding "/", "\\", a NUL or ".." is refused with "Invalid model id
// '<id>': a model id cannot contain path separators or '..'".
AppResult<void> validate_model_id_param(const Json& params);
// A model_id that looks like a path (contains "/" or "\", or ":" as its
// second byte), then model_path, then path.
AppResult<void> validate_model_path_params(Json& params);

// The check the command's row names; success for commands without one.
AppResult<void> check_engine_command_arguments(engine::router::EngineCommand command, Json& params);

}  // namespace brimvale::commands
