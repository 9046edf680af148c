#include "engine/diagnostics/diagnostics_commands.hpp"

#include "engine/diagnostics/profiling.hpp"
#include "engine/diagnostics/recommendation.hpp"
#include "engine/router/blocking_handler.hpp"

namespace brimvale::engine::diagnostics {

void install_diagnostics_commands(ModelBackend& backend) {
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    router::install_engine_handler(EngineCommand::GetProfilingData,
                                   router::on_blocking_pool([](const Json&) -> EngineResult { return get_profiling_data(); }));
    router::install_engine_handler(EngineCommand::RecommendNow,
                                   router::on_blocking_pool([&backend](const Json& p) -> EngineResult {
                                       return recommend_now(backend, p);
                                   }));
}

}  // namespace brimvale::engine::diagnostics
