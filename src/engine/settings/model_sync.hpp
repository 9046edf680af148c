#pragma once
// Keeps the model settings consistent when the recogniser (`service`) or the
// LLM provider (`llm_provider`) changes: the old choice is remembered under a
// per-engine or per-provider key and the new one's remembered choice (or a
// default) comes back. Both work on a settings object in memory, read and
// written back by the caller under a SettingsFileHold; neither touches a file
// nor emits an event, and neither fails (wrong types count as empty).
// Log target `brimvale_lib::engine::settings::model_sync`.

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::settings {

// Does nothing when `settings` is not an object.
void sync_model_for_service(nlohmann::json& settings, const std::string& service);

// Does nothing when the ids are equal or `settings` is not an object.
void sync_llm_provider_settings(nlohmann::json& settings, const std::string& old_provider,
                                const std::string& new_provider);

}  // namespace brimvale::engine::settings
