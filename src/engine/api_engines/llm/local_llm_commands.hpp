#pragma once
// The engine commands of the local LLM's model files: the catalogue listed
// with every other GGUF file of the folder, a catalogue model fetched from
// the model hub in the background, and a model file deleted. Downloads report
// through `bv:llm_download_progress`, `bv:llm_download_completed` and
// `bv:llm_download_error`.
// Log target `brimvale_lib::engine::api_engines::llm::local_models`.

#include "errors/app_error.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace brimvale::engine::api_engines::llm {

// {"models": [catalogue rows, then the other GGUF files found], "loaded"
// (whether `local_llm` holds a model)}. Never fails: without a folder the
// rows show `downloaded` false.
nlohmann::json list_local_llm_catalog(LocalLlm& local_llm);

// params {model_id}: {"status": "already_downloaded", "path"} or
// {"status": "downloading", "model_id", "path"}. Command "Missing model_id";
// Engine "Unknown local LLM model: <id>" or the folder's error.
AppResult<nlohmann::json> download_local_llm(const nlohmann::json& params);

// params {model_id} (a catalogue id or a ".gguf" file name of the folder):
// {"success": true, "model_id", "path"}; unloads `local_llm` first when the
// id is the active `llm_local_model`. Command "Missing model_id"; Engine
// "Unknown local LLM model: <id>", "Failed to delete model file: <error>" or
// the folder's error.
AppResult<nlohmann::json> delete_local_llm(LocalLlm& local_llm, const nlohmann::json& params);

// Starts the background download of `url` into `path` under the model id
// (the download's TLS check follows `disable_ssl_model_download`); returns
// at once.
void spawn_local_llm_download(const std::string& model_id, const std::string& url,
                              const std::filesystem::path& path);

// Adds to `handlers` the three commands over `local_llm` (which outlives
// them), and sets the catalogue lookup of the settings validation (a
// speech-model setting refuses a local LLM id).
void register_local_llm_commands(router::EngineHandlers& handlers, LocalLlm& local_llm);

}  // namespace brimvale::engine::api_engines::llm
