/*
 * Brings the settings.json on disk up to what the program expects: one function adds a schema
 * version where no valid one stands, the other fills in top-level keys from the bundled defaults.
 * Both hold the settings file from read to write, write only when something changed, and then
 * reload the cache.
 */
#include "settings_prepare.hpp"

#include "log.hpp"
#include "platform/file_system.hpp"
#include "resource_path.hpp"
#include "settings_cache.hpp"
#include "settings_file.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace brimvale::settings_cache {
namespace {

constexpr auto kLogTarget = "brimvale_lib::settings_cache";

// Zero, negative numbers, fractions such as 1.0 and strings all count as no version. Unsigned
// values are tested first, since one above the int64 range could turn negative in the signed read.
bool has_positive_integer_version(const Json& object) {
    auto it = object.find("schema_version");
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
    return it->get<std::int64_t>() > 0;
}

}  // namespace

AppResult<void> migrate_schema_if_needed() {
    SettingsFileHold hold;
    auto object = read_settings_object();
    if (!object) return tl::unexpected(object.error());
    if (has_positive_integer_version(*object)) return {};

    (*object)["schema_version"] = kSettingsSchemaVersion;
    log::info(kLogTarget, "settings: schema migrated v0 → v1");
    if (auto written = write_settings_atomic(settings_path(), *object, true); !written) {
        return tl::unexpected(written.error());
    }
    // The stamped write is ignored by the file watcher, so the cache has to be refreshed here.
    reload_settings_cache();
    return {};
}

// Failures are reported and end the merge without reaching the caller. With {"a": null, "b": 1} on
// disk and defaults {"a": 2, "b": 3, "c": null}, the result is a = 2, b = 1, c = null; a second
// run then adds nothing. Nested objects are not merged.
void merge_missing_defaults() {
    const auto defaults_path = resolve_resource_path("settings.default.json");
    auto bytes = platform::file_system().read_file(defaults_path);
    if (!bytes || !utf8::is_valid(*bytes)) {
        log::warn(kLogTarget, "merge_missing_defaults: failed to read {} — skipping: {}", defaults_path.string(),
                  bytes ? std::string(utf8::kInvalidUtf8) : bytes.error().message());
        return;
    }
    auto defaults = settings_json::parse(*bytes);
    if (!defaults) {
        log::warn(kLogTarget, "merge_missing_defaults: failed to parse defaults — skipping: {}", defaults.error());
        return;
    }
    if (!defaults->is_object()) {
        log::warn(kLogTarget, "merge_missing_defaults: defaults is not an object — skipping");
        return;
    }

    auto report = [](const AppError& e) {
        std::fprintf(stderr, "settings_cache: merge_missing_defaults_into_disk failed: %s\n", e.display().c_str());
    };

    // Taken only after the defaults have been read and checked, so other writers don't wait for
    // that.
    SettingsFileHold hold;
    auto object = read_settings_object();
    if (!object) return report(object.error());

    std::vector<std::string> added;
    for (const auto& [key, value] : defaults->items()) {
        auto it = object->find(key);
        if (it != object->end()) {
            // A null whose default is null too is already what the merge
            // would write; counting it would rewrite the file at every start.
            if (!it->is_null() || value.is_null()) continue;
        }
        (*object)[key] = value;
        added.push_back(key);
    }
    if (added.empty()) return;

    std::string joined;
    for (const auto& key : added) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    log::info(kLogTarget, "merge_missing_defaults: added {} missing key(s): {}", added.size(), joined);
    if (auto written = write_settings_atomic(settings_path(), *object, true); !written) return report(written.error());
    reload_settings_cache();
}

}  // namespace brimvale::settings_cache
