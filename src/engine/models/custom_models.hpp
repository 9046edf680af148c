#pragma once
// The user's own model files, registered by path: the `custom_models` list of
// settings.json and the three engine commands that add to it, remove from it
// and return it. Nothing behind a path is loaded, copied or checked here.
// Log target `brimvale_lib::engine::models::custom`.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::models {

using Json = nlohmann::json;

// The read-modify-write of settings.json behind `add_custom_model`: appends
// `path` to `custom_models` under the settings file lock. True when the file
// was written; false with `already` set when the path was listed. A
// `custom_models` value that is not a list is refused and left as it is.
AppResult<bool> add_custom_model_to_settings(const std::string& path, bool& already);

// {"path": text} → {"success": true, "path"} (plus "message": "Already added").
AppResult<Json> add_custom_model(const Json& params);
// {"path": text} → {"success": removed, "path"}.
AppResult<Json> remove_custom_model(const Json& params);
// → {"models": the stored list, or [] when absent}.
AppResult<Json> get_custom_models(const Json& params);

}  // namespace brimvale::engine::models
