#pragma once
// Installs the engine-command handlers of engine start-up and model
// residency into the router: `delete_model` (unload_if_loaded) and
// `warmup_model` (warmup_active_model). Called once at start-up.

namespace brimvale::engine {

void install_engine_core_handlers();

}  // namespace brimvale::engine
