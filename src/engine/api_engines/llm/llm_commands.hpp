#pragma once
// Start-up wiring of the LLM page's engine commands: the prompt texts, the
// usage figures, the provider queries, the local model files and the model
// hub's GGUF search and download.

#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/history/history_db.hpp"
#include "engine/router/engine_handlers.hpp"
#include "required_call.hpp"

namespace brimvale::engine::api_engines::llm {

// Adds to `handlers` the handlers of `get_llm_prompt`, `get_llm_usage`,
// `reset_llm_usage`, `load_local_llm` and of the commands of
// llm_provider_commands.hpp, local_llm_commands.hpp and hub_gguf.hpp. The usage figures are read from
// and reset in `history`, which outlives the router; the provider queries'
// retries wait on `retry_clock`; the local model is loaded, listed, unloaded
// and tested in `local_llm`, which outlives the router too.
void register_llm_commands(router::EngineHandlers& handlers, history::HistoryDb& history,
                           RequiredShared<http::RetryClock> retry_clock, LocalLlm& local_llm);

}  // namespace brimvale::engine::api_engines::llm
