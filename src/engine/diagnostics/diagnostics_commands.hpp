#pragma once
// Wires the profiling report and the model recommendation into the engine
// router and the log clean-up into the start-up task.

namespace brimvale::engine::diagnostics {

// Installs get_profiling_data and recommend_now (both on the blocking pool).
// Once at start-up.
void install_diagnostics_commands();

}  // namespace brimvale::engine::diagnostics
