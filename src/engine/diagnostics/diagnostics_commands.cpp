/*
 * Registers two engine commands, each wrapped so that its work runs on the blocking pool. The
 * profiling handler ignores its parameters; the recommendation handler passes them on unchanged.
 */
#include "engine/diagnostics/diagnostics_commands.hpp"

#include "engine/diagnostics/profiling.hpp"
#include "engine/diagnostics/recommendation.hpp"
#include "engine/router/blocking_handler.hpp"

namespace brimvale::engine::diagnostics {

void register_diagnostics_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend) {
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    handlers.add(EngineCommand::GetProfilingData,
                 router::on_blocking_pool([](const Json&) -> EngineResult { return get_profiling_data(); }));
    // The stored lambda holds `backend` by reference and uses it on each later call.
    handlers.add(EngineCommand::RecommendNow,
                 router::on_blocking_pool([&backend](const Json& p) -> EngineResult {
                     return recommend_now(backend, p);
                 }));
}

}  // namespace brimvale::engine::diagnostics
