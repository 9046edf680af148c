#pragma once
// The one list of speech models the interface shows: every catalogue model
// with whether it is installed (in the models folder or, for ONNX models, in
// the model hub's cache) and loaded, plus every other GGML file of the
// Whisper folder; and the small questions answered from the same sources.
// Computed afresh on every call, from the files and the slots of `backend`.

#include "errors/app_error.hpp"
#include "engine/residency/model_loader.hpp"
#include "service/service.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::model_commands {

using Json = nlohmann::json;

// Six Whisper rows, the other GGML files, four Parakeet rows, four GigaAM rows.
Json build_model_list(residency::ModelBackend& backend);
// {"models": build_model_list(backend)}.
Json get_available_models(residency::ModelBackend& backend);
// {"models": [{id, name, description, size_bytes, size, languages, service,
// is_installed, is_loaded, path, source: "local"}]}.
Json get_models(residency::ModelBackend& backend);
// {"free_bytes": n or null, "path": the active engine's models folder}.
Json get_models_disk_space();
// params {model_id, service}: {"installed", "downloading"}.
AppResult<Json> check_model_status(residency::ModelBackend& backend, const Json& params);
// Whether the live preview can run on the loaded model of `service` (only a
// model on the GPU can).
bool preview_model_ready(residency::ModelBackend& backend, service::Service service);

}  // namespace brimvale::engine::model_commands
