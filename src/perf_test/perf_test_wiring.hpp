#pragma once
// Start-up wiring of the performance test: its three engine commands and the
// real services it measures through. (The recording start checks the
// running flag of the BenchState the pipeline's services are handed.)

#include "runtime/bench_state.hpp"
#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation

namespace brimvale::perf_test {

// Adds to `handlers` the handlers of `run_perf_test`, `cancel_perf_test` and
// `find_largest_recording` over the real bench services; measures with the
// recognisers of `services` and runs and cancels its tests on `state` (the one
// the recording start's benchmark check reads); both outlive the commands.
void register_perf_test_commands(engine::router::EngineHandlers& handlers, engine::dictation::Services& services,
                                 runtime::BenchState& state);

}  // namespace brimvale::perf_test
