#pragma once
// The engine commands through which the interface reads and changes the
// settings. Each takes the command's `params` object and answers JSON or an
// AppError; the engine-command intake has already checked the form of `key`
// and `path`. The write commands (set, bulk update, reset, import) block:
// they run on the blocking pool and hold the settings update lock exactly around
// their write, so two writes from the interface never interleave; events,
// reactions and the answer come after its release.
// Log target `brimvale_lib::engine::settings`.
//
// The writes that can change the running engine (set, bulk update, import)
// also take the reaction hooks they call afterwards (settings_reactions.hpp).
//
// Router wiring (register_settings_commands does all of it):
//   get_settings          -> get_settings(params)                   direct
//   get_setting           -> get_setting(params)                    direct
//   set_setting           -> set_setting(hooks, params)             blocking pool
//   bulk_update_settings  -> bulk_update_settings(hooks, params)    blocking pool
//   reset_settings        -> reset_settings(params)                 blocking pool
//   export_settings       -> export_settings(params)                direct
//   import_settings       -> import_settings(hooks, params)         blocking pool
//   read_text_file        -> read_text_file(params)                 direct

#include "errors/app_error.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/router/engine_handlers.hpp"
#include "engine/settings/settings_reactions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::engine::settings {

using Json = nlohmann::json;

// Files larger than this are refused by import_settings and read_text_file.
inline constexpr std::uint64_t kImportLimitBytes = 2 * 1024 * 1024;

AppResult<Json> get_settings(const Json& params);
AppResult<Json> get_setting(const Json& params);
AppResult<Json> set_setting(const ReactionHooks& hooks, const Json& params);
AppResult<Json> bulk_update_settings(const ReactionHooks& hooks, const Json& params);
AppResult<Json> reset_settings(const Json& params);
AppResult<Json> export_settings(const Json& params);
AppResult<Json> import_settings(const ReactionHooks& hooks, const Json& params);
AppResult<Json> read_text_file(const Json& params);

// import_settings' blocking body: merges the known, non-secret keys of
// `imported` into settings.json under a SettingsFileHold; answers the
// skipped keys (ascending).
AppResult<std::vector<std::string>> merge_imported_settings(const Json& imported, const Json& properties);

// Adds the eight commands to `handlers` (the write commands start on the
// blocking pool; the reacting ones with default_reaction_hooks(handlers,
// backend, init_engine), and the first two outlive the router) and the model-setting synchronisations into the
// settings writers. Called once at start-up.
void register_settings_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend,
                                std::function<void()> init_engine);

}  // namespace brimvale::engine::settings
