#pragma once
// The in-memory settings: the cache, the parsed copy of settings.json, and
// the overrides (apply_setting_overrides), single keys shadowed in memory (profiles, the
// benchmark) and never written. Every read of a setting anywhere in the
// program goes through these getters: they take read locks only, never touch
// the disk, never log and never fail; a missing, mistyped or not yet loaded
// setting yields the caller's default.
// Log target `brimvale_lib::settings_cache`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::settings_cache {

using Json = nlohmann::json;

// The override of `key`, else the cached object's member, else nothing.
std::optional<Json> get(const std::string& key);
std::string get_str(const std::string& key, const std::string& fallback);
bool get_bool(const std::string& key, bool fallback);
// Only a non-negative integer counts (40.5, -3 and "40" give the default).
std::uint64_t get_u64(const std::string& key, std::uint64_t fallback);
// Any JSON number, converted to double.
double get_f64(const std::string& key, double fallback);
// The value, or JSON null.
Json get_or_null(const std::string& key);

// The settings the cache took from settings.json (no overrides), nothing
// before the first load.
std::optional<Json> cached_file_values();

// Re-reads settings.json into the cache. A failure to read keeps the
// previous cache; a damaged file (see read_settings_json) goes through
// set_aside_damaged_settings: re-created from the defaults on the first load,
// from the settings in force afterwards. Outcome in the log and the reset
// notice. Takes a SettingsFileHold.
void reload_settings_cache();

// Lays `entries` over the settings (JSON null removes a key's override) and
// returns, in the same order, each key's previous override or JSON null; a
// second call with that result puts the previous state back. All keys change
// together under one write lock.
std::vector<std::pair<std::string, Json>> apply_setting_overrides(
    const std::vector<std::pair<std::string, Json>>& entries);
// The key's override becomes the JSON string `value`.
void set_setting_override(const std::string& key, const std::string& value);
// Removes the overrides the benchmark sets.
void clear_bench_overrides();

// Tests only: empties the cache and the overrides (the next reload is a
// first load again).
void reset_for_testing();

}  // namespace brimvale::settings_cache
