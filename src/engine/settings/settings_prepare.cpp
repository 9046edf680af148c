/*
 * Repairs settings.json in three separate passes: one stamps the schema version, one adds missing
 * defaults and one replaces values that break the schema. Each takes the settings file hold, reads
 * the file afresh, changes the object in memory and writes only when something differs, so a file
 * in good shape is not rewritten. They differ in how they report trouble: the first returns the
 * error, the second prints failures on the settings file, and the third logs a warning.
 */
#include "engine/settings/settings_prepare.hpp"

#include "engine/settings/settings_schema.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "data/store_reset_notices.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace brimvale::settings_cache {
namespace {

constexpr auto kPrepareLogTarget = "brimvale_lib::settings_cache";

// Keys whose absence from an existing file is read differently from their
// default: a file that never had `onboarding_completed` belongs to a user who
// is past the first-run wizard, and one without `vad_enabled` ran without the
// voice-activity model. A file made from the defaults carries both keys.
struct MissingKeyReading {
    const char* key;
    bool value;
};
constexpr MissingKeyReading kMissingKeyReadings[] = {
    {"onboarding_completed", true},
    {"vad_enabled", false},
};

// The table wins over the bundled default. merge_missing_defaults also calls this for a stored
// null with a non-null default, so "vad_enabled": null becomes false even if the default is true.
Json value_for_missing(const std::string& key, const Json& default_value) {
    for (const auto& reading : kMissingKeyReadings) {
        if (key == reading.key) return Json(reading.value);
    }
    return default_value;
}

bool has_positive_integer_version(const Json& object) {
    auto it = object.find("schema_version");
    if (it == object.end() || !it->is_number_integer()) return false;
    // Unsigned numbers are tested in their own type, because a value above the signed range would
    // turn negative as int64. So 1 passes, while 0, -3 and the floating-point 1.0 do not.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
    return it->get<std::int64_t>() > 0;
}

}  // namespace

AppResult<void> migrate_schema_if_needed() {
    // Held from before the read until the return, so another writer that takes the hold cannot
    // slip in between the read and the write and have its change lost.
    SettingsFileHold hold;
    auto object = read_settings_object();
    if (!object) return tl::unexpected(object.error());
    if (has_positive_integer_version(*object)) return {};

    (*object)["schema_version"] = kSettingsSchemaVersion;
    log::info(kPrepareLogTarget, "settings: schema migrated v0 → v1");
    if (auto written = write_settings_atomic(settings_path(), *object, true); !written) {
        return tl::unexpected(written.error());
    }
    // Reached only after a successful write, so the cache is reloaded from the stamped file.
    reload_settings_cache();
    return {};
}

void merge_missing_defaults() {
    // The defaults are read and checked before the hold is taken; if they are unusable,
    // settings.json is not even opened.
    const auto defaults_path = resolve_resource_path("settings.default.json");
    auto bytes = platform::file_system().read_file(defaults_path);
    if (!bytes || !utf8::is_valid(*bytes)) {
        log::warn(kPrepareLogTarget, "merge_missing_defaults: failed to read {} — skipping: {}", defaults_path.string(),
                  bytes ? std::string(utf8::kInvalidUtf8) : bytes.error().message());
        return;
    }
    auto defaults = settings_json::parse(*bytes);
    if (!defaults) {
        log::warn(kPrepareLogTarget, "merge_missing_defaults: failed to parse defaults — skipping: {}", defaults.error());
        return;
    }
    if (!defaults->is_object()) {
        log::warn(kPrepareLogTarget, "merge_missing_defaults: defaults is not an object — skipping");
        return;
    }

    auto report = [](const AppError& e) {
        std::fprintf(stderr, "settings_cache: merge_missing_defaults_into_disk failed: %s\n", e.display().c_str());
    };

    SettingsFileHold hold;
    auto object = read_settings_object();
    if (!object) return report(object.error());

    std::vector<std::string> added;
    // Walks the top-level keys of the defaults only. Keys that exist just in settings.json are
    // never visited and so survive.
    for (const auto& [key, value] : defaults->items()) {
        auto it = object->find(key);
        if (it != object->end()) {
            // A null whose default is null too is already what the merge
            // would write; counting it would rewrite the file at every start.
            if (!it->is_null() || value.is_null()) continue;
        }
        (*object)[key] = value_for_missing(key, value);
        added.push_back(key);
    }
    // With nothing added there is no write and no cache reload.
    if (added.empty()) return;

    std::string joined;
    for (const auto& key : added) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    log::info(kPrepareLogTarget, "merge_missing_defaults: added {} missing key(s): {}", added.size(), joined);
    if (auto written = write_settings_atomic(settings_path(), *object, true); !written) return report(written.error());
    reload_settings_cache();
}

void reset_values_outside_schema() {
    auto schema = engine::settings::load_settings_schema();
    // Points into `schema`, which therefore has to stay alive until the loop below has finished.
    const Json* properties = nullptr;
    if (schema && schema->is_object()) {
        if (auto it = schema->find("properties"); it != schema->end() && it->is_object()) properties = &*it;
    }
    if (!properties) {
        log::warn(kPrepareLogTarget, "settings: stored values not checked — the schema is unusable: {}",
                  schema ? std::string("no 'properties' object") : schema.error().display());
        return;
    }
    // Stays empty when the defaults cannot be read or parsed. The pass still runs, but a value
    // that breaks its rule is then removed instead of replaced.
    Json defaults = Json::object();
    if (auto bytes = platform::file_system().read_file(resolve_resource_path("settings.default.json"));
        bytes && utf8::is_valid(*bytes)) {
        if (auto parsed = settings_json::parse(*bytes); parsed && parsed->is_object()) defaults = std::move(*parsed);
    }

    SettingsFileHold hold;
    auto object = read_settings_object();
    if (!object) {
        log::warn(kPrepareLogTarget, "settings: stored values not checked: {}", object.error().display());
        return;
    }
    std::vector<std::string> reset;
    // Iterates over the schema's properties, not the stored object, so erasing a stored key inside
    // the loop does not disturb the iteration. Stored keys the schema lacks are not looked at.
    for (auto it = properties->begin(); it != properties->end(); ++it) {
        auto stored = object->find(it.key());
        if (stored == object->end()) continue;
        auto fallback = defaults.find(it.key());
        // The default itself is never reset, whatever the schema says of it.
        if (fallback != defaults.end() && *fallback == *stored) continue;
        // The result is empty for a valid value and otherwise holds the text for the log. If a
        // rule allows 1 to 10, a stored 50 with the default 5 becomes 5.
        const auto violation = engine::settings::validate_setting_value(it.key(), *stored, it.value());
        if (!violation) continue;
        log::warn(kPrepareLogTarget, "settings: stored value reset to its default: {}", *violation);
        if (fallback != defaults.end()) {
            *stored = *fallback;
        } else {
            object->erase(stored);
        }
        reset.push_back(it.key());
    }
    if (reset.empty()) return;
    // All resets go into a single write. If it fails, the function returns before the
    // announcement, so no reset is announced that did not reach the file.
    if (auto written = write_own_settings_object(*object); !written) {
        log::warn(kPrepareLogTarget, "settings: values outside the schema could not be reset: {}", written.error().display());
        return;
    }
    store_reset_notices::announce_store_reset(store_reset_notices::kSettingsResetEvent,
                                              Json{{"keys", reset}, {"reason", "stored values outside their schema"}});
}

}  // namespace brimvale::settings_cache
