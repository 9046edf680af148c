/*
 * Announces settings changes under one event name: a single key travels with its new value, while
 * the key "*" marks a bulk change, with or without values.
 */
#include "settings_events.hpp"

#include "app_handle.hpp"

namespace brimvale::settings_cache {

void emit_setting_changed(const std::string& key, const nlohmann::json& value) {
    app::emit_event(kSettingsChangedEvent, {{"key", key}, {"value", value}});
}

void emit_settings_bulk_changed(const nlohmann::json& values) {
    app::emit_event(kSettingsChangedEvent, {{"key", "*"}, {"values", values}});
}

void emit_all_settings_changed() { app::emit_event(kSettingsChangedEvent, {{"key", "*"}}); }

}  // namespace brimvale::settings_cache
