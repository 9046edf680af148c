/*
 * Keeps the list of user-registered model paths inside the shared settings object. Adding and
 * removing each take the settings file hold, read the whole object, change one key and write
 * everything back, so other settings survive and two writers cannot lose each other's change. The
 * change event goes out only after a successful write and after the hold is released. Reading
 * takes no hold here and returns the stored value without checking its entries.
 */
#include "engine/models/custom_models.hpp"

#include "app/app_handle.hpp"
#include "errors/error_code.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_events.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace brimvale::engine::models {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::models::custom";
constexpr const char* kCustomModelsKey = "custom_models";

void announce_custom_models_changed() { app::emit_event(settings_cache::kSettingsChangedEvent, {{"key", kCustomModelsKey}}); }

// A params value that is not an object, a missing key and a non-string value all give the same
// InvalidArgument error. An empty string passes, so add_custom_model tests for it separately.
AppResult<std::string> path_param(const Json& params) {
    const auto it = params.is_object() ? params.find("path") : params.end();
    if (!params.is_object() || it == params.end() || !it->is_string())
        return tl::unexpected(AppError::engine("Missing 'path' parameter").with_code(ErrorCode::InvalidArgument));
    return it->get<std::string>();
}

}  // namespace

AppResult<bool> add_custom_model_to_settings(const std::string& path, bool& already) {
    already = false;
    // Taken before the read and kept until return. If it covered only the write, two concurrent
    // adds could both read the old list and the second write would drop the first path.
    settings_cache::SettingsFileHold hold;
    auto settings = settings_cache::read_settings_object();
    if (!settings) return tl::unexpected(settings.error());
    // operator[] creates the key with null when it is absent, so a missing key and a stored null
    // both become an empty list on the next line.
    Json& list = (*settings)[kCustomModelsKey];
    if (list.is_null()) list = Json::array();
    // Adding nothing while answering "added" would mislead the user, and
    // overwriting the value would lose it: refuse and leave the file alone.
    if (!list.is_array()) return tl::unexpected(AppError::settings("'custom_models' is not a list"));
    for (const auto& entry : list) {
        // The type test must come first because get_ref throws on a non-string entry. Paths are
        // compared as text: "/m/a.bin" and "/m/./a.bin" count as two models.
        if (entry.is_string() && entry.get_ref<const std::string&>() == path) {
            already = true;
            return false;
        }
    }
    list.push_back(path);
    if (auto written = settings_cache::write_own_settings_object(*settings); !written)
        return tl::unexpected(written.error());
    return true;
}

AppResult<Json> add_custom_model(const Json& params) {
    auto path = path_param(params);
    if (!path) return tl::unexpected(path.error());
    if (path->empty())
        return tl::unexpected(AppError::engine("Path is required").with_code(ErrorCode::InvalidArgument));
    // Looks for two adjacent dots anywhere, not for a ".." component, so a file named "model..bin"
    // is refused as well.
    if (path->find("..") != std::string::npos)
        return tl::unexpected(AppError::path_security("Path traversal (..) not allowed"));
    // A JSON string can carry a null character, but system calls end the path there, so the file
    // checked would differ from the text stored.
    if (path->find('\0') != std::string::npos)
        return tl::unexpected(AppError::path_security("Null bytes in path not allowed"));

    std::error_code ec;
    // The error_code overload reports failure without throwing. It follows symbolic links, so a
    // link to a file is accepted and a link to a directory is refused below.
    const auto status = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(status))
        return tl::unexpected(AppError::engine("Path not found: " + *path).with_code(ErrorCode::NotFound));
    if (std::filesystem::is_directory(status))
        return tl::unexpected(
            AppError::engine("Path is a directory, expected a file: " + *path).with_code(ErrorCode::InvalidArgument));

    bool already = false;
    if (auto added = add_custom_model_to_settings(*path, already); !added) return tl::unexpected(added.error());
    // Nothing was written, so this counts as success without a log line or an event.
    if (already) return Json{{"success", true}, {"path", *path}, {"message", "Already added"}};
    log::info(kLog, "Added custom model: {}", *path);
    announce_custom_models_changed();
    return Json{{"success", true}, {"path", *path}};
}

// Does not look at the disk, so a path whose file has since been deleted can still be
// unregistered.
AppResult<Json> remove_custom_model(const Json& params) {
    auto path = path_param(params);
    if (!path) return tl::unexpected(path.error());
    bool removed = false;
    {
        settings_cache::SettingsFileHold hold;
        auto settings = settings_cache::read_settings_object();
        if (!settings) return tl::unexpected(settings.error());
        const auto it = settings->find(kCustomModelsKey);
        if (it != settings->end() && it->is_array()) {
            // The list is rebuilt instead of erased from in place, which drops every duplicate:
            // removing "a" from ["a", "b", "a"] leaves ["b"]. Non-string entries are carried over.
            Json kept = Json::array();
            for (auto& entry : *it) {
                if (entry.is_string() && entry.get_ref<const std::string&>() == *path) removed = true;
                else kept.push_back(std::move(entry));
            }
            *it = std::move(kept);
        }
        if (removed) {
            if (auto written = settings_cache::write_own_settings_object(*settings); !written)
                return tl::unexpected(written.error());
        }
    }
    if (removed) {
        log::info(kLog, "Removed custom model: {}", *path);
        announce_custom_models_changed();
    }
    // An unknown path is reported as a normal result with success false, not as an AppError, so
    // callers must read the field.
    if (!removed) {
        return Json{{"success", false},
                    {"path", *path},
                    {"error", fmt::format("Custom model not found: {}", *path)},
                    {"code", error_code_name(ErrorCode::NotFound)}};
    }
    return Json{{"success", true}, {"path", *path}};
}

AppResult<Json> get_custom_models(const Json&) {
    auto text = settings_cache::read_settings_json_locked();
    if (!text) return tl::unexpected(text.error());
    auto parsed = settings_json::parse(*text);
    if (!parsed) return tl::unexpected(AppError::engine("Failed to parse settings: " + parsed.error()));
    if (parsed->is_object()) {
        // The value is returned as stored, even if it is not a list; only an absent key or a
        // non-object document gives [].
        if (const auto it = parsed->find(kCustomModelsKey); it != parsed->end()) return Json{{"models", *it}};
    }
    return Json{{"models", Json::array()}};
}

}  // namespace brimvale::engine::models
