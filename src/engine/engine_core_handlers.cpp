/*
 * Puts two direct handlers into the command table, each holding only a reference to the model
 * backend. The delete handler passes the request's JSON on; the warm-up handler ignores it, since
 * its target is the active model.
 */
#include "engine/engine_core_handlers.hpp"

#include "engine/residency/model_unload.hpp"
#include "engine/router/router.hpp"
#include "engine/residency/warmup.hpp"

namespace brimvale::engine {

void register_engine_core_handlers(router::EngineHandlers& handlers, residency::ModelBackend& backend) {
    using residency::Json;
    using router::EngineCommand;
    handlers.add(EngineCommand::DeleteModel, router::DirectHandler([&backend](const Json& params) {
                     return unload_if_loaded(backend, params);
                 }));
    handlers.add(EngineCommand::WarmupModel, router::DirectHandler([&backend](const Json&) {
                     return warmup_active_model(backend);
                 }));
}

}  // namespace brimvale::engine
