/*
 * Decides whether the value of a model path setting is acceptable by looking at what the path
 * leads to. Both checks let other keys, non-strings and empty text through, hand the text to one
 * shared helper for the path rules, and then probe the canonical path it returns for a usable
 * model. The refusals built here carry the setting's key and a reason code. The value itself is
 * not rewritten: success returns nothing, so the caller does not learn the canonical form.
 */
#include "engine/settings/models_folder_check.hpp"

#include "file_access/models_folder_rules.hpp"
#include "file_access/path_validation.hpp"
#include "engine/models/gguf_file_check.hpp"
#include "engine/models/model_files.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace brimvale::engine::settings {
namespace {

namespace fs = std::filesystem;
using file_access::has_control_character;
using file_access::kShownFolderChars;

AppError model_path_refusal(const std::string& key, AppErrorReason why, const std::string& reason) {
    return AppError(AppErrorKind::Command, why, fmt::format("Invalid value for '{}': {}", key, reason));
}

// The canonical form of a model path setting's value: absolute, without
// control characters, existing, inside the allowed roots (links resolved).
AppResult<fs::path> existing_model_path(const std::string& key, const std::string& text, const std::string& shown) {
    // Tested first and refused without quoting the path, so the later messages never echo a
    // control character.
    if (has_control_character(text))
        return tl::unexpected(model_path_refusal(key, AppErrorReason::ControlCharacters, "a path cannot contain control characters"));
    if (!text.starts_with('/'))
        return tl::unexpected(model_path_refusal(key, AppErrorReason::NotAbsolute, fmt::format("'{}' is not an absolute path", shown)));
    std::error_code ec;
    // `status` follows links, so a dangling link counts as missing. With the error code a failed
    // query yields a status instead of an exception.
    if (!fs::exists(fs::status(text, ec)))
        return tl::unexpected(model_path_refusal(key, AppErrorReason::PathMissing, fmt::format("'{}' does not exist", shown)));
    return file_access::validate_user_path(text);
}

}  // namespace

AppResult<void> check_custom_model_path_setting(const std::string& key, const nlohmann::json& value) {
    if (key != kCustomModelPathKey || !value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return {};
    // Shortened for the messages only; the checks work on the whole text.
    const std::string shown = text.substr(0, kShownFolderChars);
    const auto refuse = [&](AppErrorReason why, std::string reason) {
        return tl::unexpected(model_path_refusal(key, why, reason));
    };
    auto canonical = existing_model_path(key, text, shown);
    if (!canonical) return tl::unexpected(canonical.error());
    std::error_code ec;
    const auto status = fs::status(*canonical, ec);  // a stat: a pipe or a device is never opened
    if (fs::is_regular_file(status)) {
        if (auto checked = models::check_whisper_model_file(*canonical); !checked) return refuse(AppErrorReason::NotAModelFile, checked.error().message());
        return {};
    }
    if (fs::is_directory(status)) {
        // One passing check is enough, and the GigaAM one runs only when the Parakeet one fails.
        // Their own errors give way to one message that names both kinds.
        if (models::check_parakeet_model_dir(*canonical) || models::check_gigaam_model_dir(*canonical)) return {};
        return refuse(AppErrorReason::NotAModelFile, fmt::format("'{}' holds no Parakeet or GigaAM model", shown));
    }
    // Pipes, devices and a path whose status query failed end here, being neither file nor folder.
    return refuse(AppErrorReason::NotAModelFile, fmt::format("'{}' is not a model file or folder", shown));
}

AppResult<void> check_llm_local_model_path_setting(const std::string& key, const nlohmann::json& value) {
    if (key != kLlmLocalModelPathKey || !value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return {};
    const std::string shown = text.substr(0, kShownFolderChars);
    auto canonical = existing_model_path(key, text, shown);
    if (!canonical) return tl::unexpected(canonical.error());
    // A folder is refused here, unlike for `custom_model_path`. A failed query does not count as a
    // regular file either, so `ec` needs no test of its own.
    std::error_code ec;
    // A stat: a pipe or a device is never opened.
    if (!fs::is_regular_file(fs::status(*canonical, ec))) {
        return tl::unexpected(
            model_path_refusal(key, AppErrorReason::NotAModelFile, fmt::format("'{}' is not a regular file", shown)));
    }
    if (auto checked = models::check_gguf_file(*canonical); !checked) {
        return tl::unexpected(model_path_refusal(key, AppErrorReason::NotAModelFile,
                                                 fmt::format("'{}' is not a usable GGUF model: {}", shown, checked.error())));
    }
    return {};
}

}  // namespace brimvale::engine::settings
