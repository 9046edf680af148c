/*
 * Connects engine commands to the functions that carry them out, all in one handler table. Prompt
 * and usage commands are direct handlers that answer with the function's return value, while
 * loading the local model answers later through a completion callback. The other commands are
 * added by three further register functions given the same table.
 */
#include "engine/api_engines/llm/llm_commands.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/api_engines/llm/hub_gguf.hpp"
#include "engine/llm_modes/llm_prompts.hpp"
#include "engine/api_engines/llm/llm_provider_commands.hpp"
#include "engine/api_engines/llm/llm_usage.hpp"
#include "engine/api_engines/llm/llm_wiring.hpp"
#include "engine/api_engines/llm/local_llm_commands.hpp"
#include "engine/router/router.hpp"

#include <utility>

namespace brimvale::engine::api_engines::llm {

void register_llm_commands(router::EngineHandlers& handlers, history::HistoryDb& history,
                           RequiredShared<http::RetryClock> retry_clock, LocalLlm& local_llm) {
    using router::DirectHandler;
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    handlers.add(EngineCommand::GetLlmPrompt,
                 DirectHandler([](const Json& p) -> EngineResult { return llm_modes::get_llm_prompt(p); }));
    // Captured by reference, as local_llm is below, so the handlers keep neither object alive.
    handlers.add(EngineCommand::GetLlmUsage,
                 DirectHandler([&history](const Json&) { return get_llm_usage(history); }));
    handlers.add(EngineCommand::ResetLlmUsage,
                 DirectHandler([&history](const Json&) { return reset_llm_usage(history); }));
    // The load blocks until the model is in memory: the blocking pool.
    handlers.add(EngineCommand::LoadLocalLlm,
                 router::AwaitedHandler([&local_llm](const Json&, router::Completion done) {
                     // The handler returns before the load ends, so the task takes ownership of
                     // done; calling it is what answers the command, whatever load_local_llm
                     // returns.
                     runtime::spawn_blocking([&local_llm, done = std::move(done)] { done(load_local_llm(local_llm)); });
                 }));
    // Moves retry_clock away, so nothing after this call may use it.
    register_llm_provider_commands(handlers, std::move(retry_clock), local_llm);
    register_local_llm_commands(handlers, local_llm);
    register_hub_gguf_commands(handlers);
}

}  // namespace brimvale::engine::api_engines::llm
