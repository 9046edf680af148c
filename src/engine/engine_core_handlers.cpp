#include "engine/engine_core_handlers.hpp"

#include "engine/model_unload.hpp"
#include "engine/router/router.hpp"
#include "engine/warmup.hpp"

namespace brimvale::engine {

void install_engine_core_handlers() {
    using router::EngineCommand;
    router::install_engine_handler(EngineCommand::DeleteModel,
                                   router::DirectHandler([](const Json& params) { return unload_if_loaded(params); }));
    router::install_engine_handler(EngineCommand::WarmupModel,
                                   router::DirectHandler([](const Json&) { return warmup_active_model(); }));
}

}  // namespace brimvale::engine
