/*
 * Refuses or normalises the arguments of selected engine commands before they are routed. A switch
 * on the command picks one validator, which looks up members of the JSON object and returns
 * success or the first error. Path validators take the object by mutable reference and write
 * canonical paths back; the others only read it. A path check that refuses may already have
 * rewritten earlier members, so the object is fit for use only after success.
 */
#include "commands/engine_command_checks.hpp"

#include "file_access/path_validation.hpp"
#include "engine/models/hub_names.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::commands {
namespace {

using engine::models::is_bare_file_name;
using engine::router::EngineCommand;

AppError refuse(std::string message) { return AppError::command(std::move(message)); }

// Validates a string member in place, replacing it by its canonical path.
AppResult<void> check_path_value(Json& value, PathRoots roots = PathRoots::WithModelFolders) {
    // `get_ref` throws unless `value` holds a string, so callers test the type first. `text`
    // refers into `value` and must not be read after the assignment below; on refusal `value`
    // stays unchanged.
    const auto& text = value.get_ref<const std::string&>();
    auto canonical = roots == PathRoots::UserData ? file_access::validate_user_data_path(text) : file_access::validate_user_path(text);
    if (!canonical) return tl::unexpected(canonical.error());
    value = canonical->string();
    return {};
}

// The pointer refers into `params`, so writing through it changes the caller's object. Null means
// the key is absent, while a key holding JSON null gives a valid pointer.
Json* member(Json& params, const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

bool has_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// The first `count` characters (UTF-8 sequences) of `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Each round takes one lead byte and then its continuation bytes, so the cut does not split a
    // character: with "aéb" and a count of 2, `i` goes to 1, then 3, and "aé" is returned.
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

// "C:tiny" and "org/name" count as paths; "tiny" and "hub:x" do not, as the colon must be the
// second byte.
bool looks_like_path(std::string_view id) {
    return id.find_first_of("/\\") != std::string_view::npos || (id.size() >= 2 && id[1] == ':');
}

}  // namespace

AppResult<void> validate_path_params(Json& params, PathRoots roots) {
    if (!params.is_object()) return {};
    if (Json* path = member(params, "path"); path && path->is_string()) {
        if (auto ok = check_path_value(*path, roots); !ok) return ok;
    }
    if (Json* paths = member(params, "paths"); paths && paths->is_array()) {
        for (auto& element : *paths) {
            if (!element.is_string()) continue;
            if (auto ok = check_path_value(element, roots); !ok) return ok;
        }
    }
    if (Json* source = member(params, "source_path"); source && source->is_string()) {
        if (auto ok = check_path_value(*source, roots); !ok) return ok;
    }
    if (Json* files = member(params, "files"); files && files->is_array()) {
        for (auto& file : *files) {
            if (!file.is_object()) continue;
            // Inside `files` a member of the wrong type is refused, whereas a top-level `path` or
            // `source_path` that is not a string is passed over unchanged.
            if (Json* source = member(file, "source_path")) {
                if (!source->is_string()) return tl::unexpected(refuse("Access denied: 'source_path' must be a string"));
                if (auto ok = check_path_value(*source, roots); !ok) return ok;
            }
            if (Json* local = member(file, "local_name")) {
                if (!local->is_string()) return tl::unexpected(refuse("Access denied: 'local_name' must be a string"));
                const auto& name = local->get_ref<const std::string&>();
                if (auto text = file_access::check_path_text(name); !text) return text;
                if (!is_bare_file_name(name)) {
                    return tl::unexpected(refuse(fmt::format(
                        "Access denied: invalid file name '{}' (must be a bare filename, no path separators or '..')",
                        name)));
                }
            }
        }
    }
    return {};
}

AppResult<void> validate_setting_key_param(const Json& params) {
    const auto it = params.is_object() ? params.find("key") : params.end();
    // Unlike the URL and model id checks, this one refuses an absent member and parameters that
    // are no object.
    if (!params.is_object() || it == params.end()) return tl::unexpected(refuse("Invalid setting key: missing"));
    if (!it->is_string()) return tl::unexpected(refuse("Invalid setting key: must be a string"));
    const auto& key = it->get_ref<const std::string&>();
    if (key.empty()) return tl::unexpected(refuse("Invalid setting key: cannot be empty"));
    if (key.size() > kMaxSettingKeyBytes) {
        return tl::unexpected(refuse(
            fmt::format("Invalid setting key: length {} exceeds {} bytes", key.size(), kMaxSettingKeyBytes)));
    }
    if (key.find("..") != std::string::npos || key.find_first_of("/\\") != std::string::npos) {
        return tl::unexpected(refuse("Invalid setting key: contains forbidden characters"));
    }
    return {};
}

AppResult<void> validate_url_param(const Json& params) {
    if (!params.is_object()) return {};
    const auto it = params.find("url");
    if (it == params.end() || !it->is_string()) return {};
    const auto& url = it->get_ref<const std::string&>();
    if (url.empty() || has_prefix_ignoring_case(url, "http://") || has_prefix_ignoring_case(url, "https://")) {
        return {};
    }
    return tl::unexpected(refuse(fmt::format(
        "Invalid URL scheme: only http:// and https:// are allowed, got '{}'", first_chars(url, kUrlEchoChars))));
}

AppResult<void> validate_target_hwnd_param(const Json& params) {
    if (!params.is_object()) return {};
    const auto it = params.find("target_hwnd");
    if (it == params.end() || it->is_null()) return {};
    // Non-negative JSON integers parse as unsigned, so the upper bound matters only for them:
    // 9223372036854775807 fits and 9223372036854775808 does not, while -1 is stored signed and
    // fits. A float such as 1.0 is refused.
    const bool fits_i64 = it->is_number_integer() &&
                          (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    if (fits_i64) return {};
    return tl::unexpected(refuse("Invalid target_hwnd: must be integer or null"));
}

AppResult<void> validate_model_path_params(Json& params) {
    if (!params.is_object()) return {};
    if (Json* id = member(params, "model_id"); id && id->is_string() && looks_like_path(id->get_ref<const std::string&>())) {
        if (auto ok = check_path_value(*id); !ok) return ok;
    }
    for (const char* key : {"model_path", "path"}) {
        if (Json* value = member(params, key); value && value->is_string()) {
            if (auto ok = check_path_value(*value); !ok) return ok;
        }
    }
    return {};
}

AppResult<void> validate_model_id_param(const Json& params) {
    if (!params.is_object()) return {};
    const auto it = params.find("model_id");
    if (it == params.end() || !it->is_string()) return {};
    const auto& id = it->get_ref<const std::string&>();
    // The length 3 is given because a NUL ends a plain C string and would drop out of the set.
    // "tiny.en" passes, "a..b" does not.
    const bool path_like = id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
                           id.find("..") != std::string::npos;
    if (!path_like) return {};
    return tl::unexpected(refuse(fmt::format("Invalid model id '{}': a model id cannot contain path separators or '..'",
                                             first_chars(id, kModelIdEchoChars))));
}

AppResult<void> check_engine_command_arguments(EngineCommand command, Json& params) {
    // The first group is held to the user-data roots; the second uses the default, which adds the
    // model folders. A new command that takes such arguments needs a case here, since the default
    // branch accepts it unchecked.
    switch (command) {
        case EngineCommand::ExportSettings:
        case EngineCommand::ImportSettings:
        case EngineCommand::ReadTextFile:
        case EngineCommand::ExportHistory: return validate_path_params(params, PathRoots::UserData);
        case EngineCommand::ExportDiagnostics:
        case EngineCommand::GetAudioTracks:
        case EngineCommand::TranscribeFile:
        case EngineCommand::ImportExternalModel:
        case EngineCommand::LinkExternalModel:
        case EngineCommand::BrowseFile: return validate_path_params(params);
        case EngineCommand::GetSetting:
        case EngineCommand::SetSetting: return validate_setting_key_param(params);
        case EngineCommand::TestRemoteServer:
        case EngineCommand::OpenUrl: return validate_url_param(params);
        case EngineCommand::StartRecording: return validate_target_hwnd_param(params);
        case EngineCommand::DeleteModel: return validate_model_id_param(params);
        case EngineCommand::AddCustomModel: return validate_model_path_params(params);
        default: return {};
    }
}

}  // namespace brimvale::commands
