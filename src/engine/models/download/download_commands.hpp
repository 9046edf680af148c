#pragma once
// The engine commands that start and stop a catalogue model download:
// `download_model` answers at once and leaves the download to a background
// task; `cancel_download` sets the running download's cancel flag.
// Log target `brimvale_lib::engine::models::download`.

#include "errors/app_error.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace brimvale::engine::models::download {

using Json = nlohmann::json;

// params {model_id}: {"status": "already_downloaded", "path"} or
// {"status": "downloading", "model_id"}. Engine "Missing model_id parameter";
// ModelLoad "Unknown GGML model: <id>", "Unknown Parakeet model: <id>",
// "Unknown GigaAM model: <id>".
AppResult<Json> download_model(const Json& params);
// {"status": "cancelled"}, or Engine "No download in progress". With a string
// `task_id` only the running download of that id is cancelled; any other
// running download goes on and the answer is the same error.
AppResult<Json> cancel_download(const Json& params);

// Adds both commands and `download_ggml_hf` to `handlers`.
void register_download_commands(router::EngineHandlers& handlers);

// Starts a background download task on the blocking pool (or the test
// spawner); returns at once.
void spawn_download(std::function<void()> task);

// Tests: runs the background download tasks through `spawn` (nothing: the
// runtime's blocking pool).
void set_download_spawner_for_testing(std::function<void(std::function<void()>)> spawn);

}  // namespace brimvale::engine::models::download
