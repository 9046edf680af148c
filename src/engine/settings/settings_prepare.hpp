#pragma once
// Brings settings.json into the shape the rest of the program expects, once
// at start-up, before any other reader: a schema version, every top-level
// key of the bundled defaults, and values that keep their schema. Both passes are best-effort read-modify-write
// passes under the settings file lock; they run before the logger exists, so
// process entry prints their failures itself.
// Log target `brimvale_lib::settings_cache`.

#include "errors/app_error.hpp"

#include <cstdint>

namespace brimvale::settings_cache {

// The only schema version this program knows.
inline constexpr std::uint64_t kSettingsSchemaVersion = 1;

// Stamps `schema_version` = 1 on a file whose version is missing or not a
// positive integer; a positive integer is never touched. Fails when the file
// cannot be read, does not parse, is not an object, or cannot be written.
AppResult<void> migrate_schema_if_needed();

// Adds every key of settings.default.json that settings.json lacks (or holds
// as null); present keys are kept whatever their type, nested objects are
// not merged. Two keys take the reading of an existing file that lacks them
// instead of their default: `onboarding_completed` true (the wizard is not
// run again) and `vad_enabled` false (no voice-activity model). Unusable defaults skip the pass with a warning record; a
// failure on settings.json itself prints
// "settings_cache: merge_missing_defaults_into_disk failed: {}" to the
// standard error stream.
void merge_missing_defaults();

// Checks every stored value that settings.schema.json has a rule for (type,
// enum, range, length, array items) and resets each one that breaks it to its
// bundled default (a key without a default is removed), in one write; keys the
// schema does not know are kept. The reset keys are logged at WARN one by one
// and announced once: `bv:settings_reset` {keys: [..], reason}. An unusable
// schema or settings file skips the pass with a warning.
void reset_values_outside_schema();

}  // namespace brimvale::settings_cache
