#pragma once
// The engine commands that load a speech model on request and unload the
// active engine's model. One load runs at a time (the backend's load guard,
// which the automatic loading shares); a request that arrives meanwhile is
// queued, only the latest queued request survives, and the running command
// loads it next.
// Log target `brimvale_lib::engine::models`.

#include "errors/app_error.hpp"
#include "engine/residency/model_loader.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace brimvale::engine::model_commands {

using Json = nlohmann::json;

// Engine "Missing model_id parameter" when params hold no text `model_id`.
AppResult<std::string> load_request_model_id(const Json& params);

// The whole request for `model_id`, blocking: {"status": "queued"} when
// another load runs, else the loads (this one, then whatever got queued)
// and the outcome of the last: {"status": "loaded", "model_id"} or its error.
// The loads fill the slots of `backend` and hold its load guard.
AppResult<Json> load_model(residency::ModelBackend& backend, const std::string& model_id);
// {"status": "unloaded"} (with `bv:model_unloaded`) or {"status":
// "deferred", "reason": "inference_in_progress"}. Blocking.
Json unload_model(residency::ModelBackend& backend);

}  // namespace brimvale::engine::model_commands
