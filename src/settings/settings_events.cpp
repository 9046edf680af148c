/*
 * Sends the settings-changed event in its three forms. The single-key and bulk forms pass each
 * member through shown_value before emitting; the third carries only the key "*".
 */
#include "settings/settings_events.hpp"

#include "app/app_handle.hpp"
#include "settings/url_credentials.hpp"

namespace brimvale::settings_cache {
namespace {

// URL settings travel with their credentials masked.
nlohmann::json shown_value(const std::string& key, const nlohmann::json& value) {
    return url_credentials::shown_setting_value(key, value);
}

}  // namespace

void emit_setting_changed(const std::string& key, const nlohmann::json& value) {
    app::emit_event(kSettingsChangedEvent, {{"key", key}, {"value", shown_value(key, value)}});
}

void emit_settings_bulk_changed(const nlohmann::json& values) {
    // The masking loop overwrites members in place, so it works on a copy and the caller's
    // settings keep their real URLs.
    nlohmann::json shown = values;
    if (shown.is_object()) {
        for (auto& [key, value] : shown.items()) value = shown_value(key, value);
    }
    app::emit_event(kSettingsChangedEvent, {{"key", "*"}, {"values", shown}});
}

void emit_all_settings_changed() { app::emit_event(kSettingsChangedEvent, {{"key", "*"}}); }

}  // namespace brimvale::settings_cache
