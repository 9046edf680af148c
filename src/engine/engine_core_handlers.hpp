#pragma once
// Adds to a handler table the engine-command handlers of engine start-up
// and model residency: `delete_model` (unload_if_loaded) and
// `warmup_model` (warmup_active_model), both over `backend`, which outlives
// the router. Called once at start-up.

#include "engine/residency/model_loader.hpp"
#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine {

void register_engine_core_handlers(router::EngineHandlers& handlers, residency::ModelBackend& backend);

}  // namespace brimvale::engine
