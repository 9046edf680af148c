#pragma once
// `bv:settings_changed`, the event by which a writer of settings tells every
// window (and the back end's own listener) that settings.json changed. Sent
// after the write and the cache reload; a failed emission is ignored.

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::settings_cache {

inline constexpr const char* kSettingsChangedEvent = "bv:settings_changed";

// {"key": key, "value": value}: one key. REQUIRES: an API key's value is
// already in its masked form.
void emit_setting_changed(const std::string& key, const nlohmann::json& value);
// {"key": "*", "values": values}: after a bulk update.
void emit_settings_bulk_changed(const nlohmann::json& values);
// {"key": "*"}: after a reset or an import.
void emit_all_settings_changed();

}  // namespace brimvale::settings_cache
