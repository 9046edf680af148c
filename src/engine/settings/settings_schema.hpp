#pragma once
// Checks of every value the interface writes (set_setting,
// bulk_update_settings, import_settings) before anything is written: the
// rules of the resource settings.schema.json (only `properties` and, per
// property, `enum`, `type`, `minimum`, `maximum`, `minLength`, `maxLength`,
// and `items`: the rules every element of an array must keep)
// plus two built-in checks: a speech-model setting may not name a local LLM,
// and an imported voice-command list must read as voice commands.
//
// The schema is read once and kept for the life of the process; a failed
// read or parse is not kept, so the next call tries again.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::settings {

using Json = nlohmann::json;

// The kept schema. Errors (Settings): "Failed to read settings.schema.json at
// {}: {}", "Failed to parse settings.schema.json: {}".
AppResult<Json> load_settings_schema();

// The debug form of a JSON value used inside violation messages: Null,
// Bool(true), Number(5), String("a\"b"), Array [..], Object {"k": ..}. Cut
// to kMaxDebugValueBytes (and "…") so that an error never echoes a large
// value back; json_debug_uncut gives the whole form.
inline constexpr std::size_t kMaxDebugValueBytes = 200;
std::string json_debug(const Json& value);
std::string json_debug_uncut(const Json& value);

// "null", "boolean", "integer" (held as an integer: 3.0 is not), "number",
// "string", "array", "object"; any other name accepts every value.
bool value_matches_type(const Json& value, std::string_view type_name);

// The first violation of `property`'s rules by `value`, or nothing.
std::optional<std::string> validate_setting_value(const std::string& key, const Json& value, const Json& property);

// The local-LLM catalogue lookup (the local LLM installs it; without it no id
// is an LLM id): true when `id` names a local LLM catalogue entry.
void set_local_llm_catalog_lookup(std::function<bool(const std::string& id)> lookup);
// model_size, whisper_model, parakeet_model, gigaam_model holding a local LLM
// id: Command error "Refusing to set '{}' to LLM model id '{}' (not a speech
// model)".
AppResult<void> check_speech_model_setting(const std::string& key, const Json& value);

// Reads one element of voice_commands_list as the voice-command code reads it
// and answers the reader's error text, or nothing when it reads (the voice
// commands install it; without it an element must at least be a JSON object).
void set_voice_command_reader(std::function<std::optional<std::string>(const Json& element)> reader);
// "voice_commands_list must be an array", "voice_commands_list[{}] is not a
// valid command: {}".
std::optional<std::string> check_voice_commands_list(const Json& value);

// set_setting's check. Errors: the schema's load errors; Settings "Schema
// has no 'properties' field"; Command "Unknown setting key: '{}'",
// "Validation failed: {}"; the speech-model refusal.
AppResult<void> validate_setting_update(const std::string& key, const Json& value);
// bulk_update_settings' check: entries in ascending key order, the first
// failure ends it ("Validation failed for '{}': {}").
AppResult<void> validate_settings_batch(const Json& updates);
// import_settings' check: every violation collected ("Import validation
// failed:\n{}", one per line), unknown keys allowed; then the voice-command
// list. Answers the schema's `properties` value.
AppResult<Json> validate_settings_import(const Json& imported);

// Tests only: forgets the kept schema and the installed lookups.
void reset_settings_schema_for_testing();

}  // namespace brimvale::engine::settings
