#include "engine/api_engines/llm/llm_commands.hpp"

#include "async_runtime.hpp"
#include "engine/api_engines/llm/hub_gguf.hpp"
#include "engine/api_engines/llm/llm_prompts.hpp"
#include "engine/api_engines/llm/llm_provider_commands.hpp"
#include "engine/api_engines/llm/llm_usage.hpp"
#include "engine/api_engines/llm/llm_wiring.hpp"
#include "engine/api_engines/llm/local_llm_commands.hpp"
#include "engine/router/router.hpp"

#include <utility>

namespace brimvale::engine::api_engines::llm {

void install_llm_commands(history::HistoryDb& history, RequiredShared<RetryClock> retry_clock) {
    using router::DirectHandler;
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    router::install_engine_handler(EngineCommand::GetLlmPrompt,
                                   DirectHandler([](const Json& p) -> EngineResult { return get_llm_prompt(p); }));
    router::install_engine_handler(EngineCommand::GetLlmUsage,
                                   DirectHandler([&history](const Json&) { return get_llm_usage(history); }));
    router::install_engine_handler(EngineCommand::ResetLlmUsage,
                                   DirectHandler([&history](const Json&) { return reset_llm_usage(history); }));
    // The load blocks until the model is in memory: the blocking pool.
    router::install_engine_handler(EngineCommand::LoadLocalLlm,
                                   router::AwaitedHandler([](const Json&, router::Completion done) {
                                       runtime::spawn_blocking([done = std::move(done)] { done(load_local_llm()); });
                                   }));
    install_llm_provider_commands(std::move(retry_clock));
    install_local_llm_commands();
    install_hub_gguf_commands();
}

}  // namespace brimvale::engine::api_engines::llm
