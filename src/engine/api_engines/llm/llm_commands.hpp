#pragma once
// Start-up wiring of the LLM engine commands that need no provider: the
// prompt texts for the settings page and the usage figures.

namespace brimvale::engine::api_engines::llm {

// Installs the handlers of `get_llm_prompt`, `get_llm_usage` and
// `reset_llm_usage`.
void install_llm_commands();

}  // namespace brimvale::engine::api_engines::llm
