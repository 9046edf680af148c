#pragma once
// One-time settings migrations at engine start: turns keys of earlier
// versions into their successors, merges the old LLM prompt settings into one
// `llm_modes` list, repairs values earlier versions left wrong, and aligns
// `service` and `engine` with the recogniser init_engine resolved. Each step
// is built so that a second run finds nothing to do.
// Log target `brimvale_lib::engine::init`.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace brimvale::engine {

// What init_engine read from the settings cache, and the engine id it chose.
struct MigrationContext {
    std::string language;
    std::string service;
    std::string engine;
    std::string resolved_engine_id;
};

// The built-in LLM modes ("improve", "formal", "concise", "self-correction",
// in that order) as {id, name, prompt, builtin: true} objects for an interface
// language. The LLM subsystem installs its own; until then a neutral list
// (English names, empty prompts: the LLM step then uses its built-in prompt)
// is used.
using BuiltinLlmModes = std::function<nlohmann::json(const std::string& language)>;
void set_builtin_llm_modes(BuiltinLlmModes modes);
nlohmann::json builtin_llm_modes(const std::string& language);

// Runs the migrations in order on `settings` (a JSON object, changed in
// place); true when at least one changed it. Never fails, never touches the
// file.
bool run_startup_migrations(const MigrationContext& context, nlohmann::json& settings);

}  // namespace brimvale::engine
