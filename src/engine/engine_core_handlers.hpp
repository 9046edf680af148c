#pragma once
// Installs the engine-command handlers of engine start-up and model
// residency into the router: `delete_model` (unload_if_loaded) and
// `warmup_model` (warmup_active_model), both over `backend`, which outlives
// the router. Called once at start-up.

#include "engine/model_loader.hpp"

namespace brimvale::engine {

void install_engine_core_handlers(ModelBackend& backend);

}  // namespace brimvale::engine
