#pragma once
// Wires the profiling report and the model recommendation into the engine
// router and the log clean-up into the start-up task.

#include "engine/model_loader.hpp"

namespace brimvale::engine::diagnostics {

// Installs get_profiling_data and recommend_now (both on the blocking pool;
// the recommendation lists the models of `backend`, which outlives the
// router). Once at start-up.
void install_diagnostics_commands(ModelBackend& backend);

}  // namespace brimvale::engine::diagnostics
