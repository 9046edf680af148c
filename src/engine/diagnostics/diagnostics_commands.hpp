#pragma once
// Wires the profiling report and the model recommendation into the engine
// router and the log clean-up into the start-up task.

#include "engine/residency/model_loader.hpp"
#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine::diagnostics {

// Adds to `handlers` get_profiling_data and recommend_now (both on the
// blocking pool; the recommendation lists the models of `backend`, which
// outlives the router). Once at start-up.
void register_diagnostics_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend);

}  // namespace brimvale::engine::diagnostics
