#include "engine/engine_core_handlers.hpp"

#include "engine/model_unload.hpp"
#include "engine/router/router.hpp"
#include "engine/warmup.hpp"

namespace brimvale::engine {

void install_engine_core_handlers(ModelBackend& backend) {
    using router::EngineCommand;
    router::install_engine_handler(EngineCommand::DeleteModel, router::DirectHandler([&backend](const Json& params) {
                                       return unload_if_loaded(backend, params);
                                   }));
    router::install_engine_handler(EngineCommand::WarmupModel, router::DirectHandler([&backend](const Json&) {
                                       return warmup_active_model(backend);
                                   }));
}

}  // namespace brimvale::engine
