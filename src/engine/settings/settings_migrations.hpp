#pragma once
// One-time settings migrations at engine start: turns keys of earlier
// versions into their successors, merges the old LLM prompt settings into one
// `llm_modes` list, repairs values earlier versions left wrong, and aligns
// `service` and `engine` with the recogniser init_engine resolved. Each step
// is built so that a second run finds nothing to do.
// Log target `brimvale_lib::engine::init`.

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::settings {

// What init_engine read from the settings cache, and the engine id it chose.
struct MigrationContext {
    std::string language;
    std::string service;
    std::string engine;
    std::string resolved_engine_id;
};

// Runs the migrations in order on `settings` (a JSON object, changed in
// place); true when at least one changed it. Never fails, never touches the
// file.
bool run_startup_migrations(const MigrationContext& context, nlohmann::json& settings);

// The marker the one-time switch of auto-capitalisation leaves in
// settings.json: the program's own key, outside the settings schema.
inline constexpr const char* kAutoCapitalizeMigratedKey = "auto_capitalize_migrated_v1";

}  // namespace brimvale::engine::settings
