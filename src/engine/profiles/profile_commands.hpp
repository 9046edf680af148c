#pragma once
// The engine commands of the profile editor (`list_profiles`,
// `get_effective_profile`, `set_active_profile`, `list_capturable_targets`,
// `capture_foreground_exe`). A dictation's profile is laid over its settings
// by ProfileOverlay::begin_for_dictation (profile_overlay.hpp). Log target
// `brimvale_lib::engine::profiles`.

#include "errors/app_error.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::profiles {

using Json = nlohmann::json;

// Sets `profiles_active_id` in settings.json to `id` (the empty string
// unpins) under a SettingsFileHold, as the program's own write, and reloads
// the settings cache. Emits nothing. Blocking.
AppResult<bool> write_active_profile_id(const std::string& id);

// Adds to `handlers` the five engine commands. Start-up, once.
void register_profile_commands(router::EngineHandlers& handlers);

}  // namespace brimvale::engine::profiles
