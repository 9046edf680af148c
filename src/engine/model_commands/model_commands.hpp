#pragma once
// Adds the model list, load and unload, external-scan, import and link,
// custom-model and hub-search commands to a handler table. The
// list, status, load and unload commands work on `backend`, which outlives
// the router.

#include "engine/residency/model_loader.hpp"
#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine::model_commands {

void register_model_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend);

}  // namespace brimvale::engine::model_commands
