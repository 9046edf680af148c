#pragma once
// Freeing a resident speech model: on request for one engine
// (`unload_engine`, also the body of `unload_model`), automatically for the
// active engine (`unload_active_model`: idle watcher, process monitor,
// benchmark), and before a model's files are deleted (`unload_if_loaded`, the
// body of `delete_model`). An unload never takes a model away from a running
// inference: it is deferred and answered as such.
// Log targets `brimvale_lib::engine::dispatch`, `brimvale_lib::engine::models`
// and the per-engine targets of the unload lines.

#include "errors/app_error.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_loader.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>

namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::residency {

using Json = nlohmann::json;

// A load holding the backend's load flag (ModelLoadGuard::in_progress) longer
// than this is taken as wedged by `delete_model`.
inline constexpr std::chrono::seconds kStaleModelLoad{600};

// {deferred: true, reason: "inference_in_progress"} while that engine
// transcribes on `backend` (its InferenceCounters; nothing released), else
// empties the backend's slot: {deferred: false}. Blocking.
Json unload_engine(ModelBackend& backend, inference::EngineKind kind);

// `recorder`'s state is not Idle.
bool is_engine_busy(const audio::Recorder& recorder);

// Unloads the active engine's model unless `recorder` records or processes.
// Blocking (run it on the blocking pool); outcomes only in the log.
void unload_active_model(ModelBackend& backend, const audio::Recorder& recorder);

// The body of `delete_model`: params {model_id}. Answers {status: "busy",
// reason: "model_loading", model_id} while a load of `backend` runs (a load
// older than kStaleModelLoad is cleared first), else unloads the model when
// it is resident and deletes its file or folder: {success: true, model_id, path}.
// The file or folder named by `custom_model_path` is never deleted: the
// setting is cleared instead ({..., forgotten: true}). Anything else outside
// the models folders is refused (file_access::check_model_delete_target).
// Errors: Engine "Missing model_id parameter", ModelLoad "Model not found:
// {}", the refusals of check_model_delete_target, Engine "Failed to delete
// model directory: {}" / "... file: {}".
AppResult<Json> unload_if_loaded(ModelBackend& backend, const Json& params);

}  // namespace brimvale::engine::residency
