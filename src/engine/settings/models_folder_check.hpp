#pragma once
// The models-folder settings (`shared_models_path`, `local_models_path`) make
// their folder a root for model files and a place the program writes to, so
// they must name a folder of the user's own: an absolute path without control
// characters, not the file-system root, not a folder right below it (/opt,
// /home, /srv, ...), not a system folder (/etc, /usr, /bin, /sbin, /lib*,
// /boot, /dev, /proc, /sys, /run, /var) nor anything inside one; an existing
// folder, or one that can be made inside the home folder. The folder is
// compared in its canonical form, so a link or "../" cannot point around the
// rules. The custom model path (`custom_model_path`) must be an existing model
// file or folder (see check_custom_model_path_setting).

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimvale::engine::settings {

// True for the keys whose value is a models folder.
bool is_models_folder_key(std::string_view key);

// Success for other keys, non-strings and the empty string (no folder).
// Command errors "Invalid value for '<key>': " followed by
// "a folder path cannot contain control characters",
// "'<folder>' is not an absolute folder path",
// "'<folder>' is the file-system root or a system folder; choose a folder of
// your own for models", "'<folder>' is not a folder", or
// "'<folder>' does not exist (a new models folder can only be made inside
// your home folder)".
AppResult<void> check_models_folder_setting(const std::string& key, const nlohmann::json& value);

inline constexpr std::string_view kCustomModelPathKey = "custom_model_path";

// `custom_model_path`: success for other keys, non-strings and the empty
// string (no custom model). Otherwise the path must be absolute, without
// control characters, exist inside the allowed roots (validate_user_path,
// whose refusal is answered as it is), and be a Whisper file that passes
// check_whisper_model_file or a folder that passes the Parakeet or GigaAM
// folder check. Command errors "Invalid value for 'custom_model_path': "
// followed by "a path cannot contain control characters", "'<path>' is not
// an absolute path", "'<path>' does not exist", the file check's message,
// "'<path>' holds no Parakeet or GigaAM model" or "'<path>' is not a model
// file or folder".
AppResult<void> check_custom_model_path_setting(const std::string& key, const nlohmann::json& value);

inline constexpr std::string_view kLlmLocalModelPathKey = "llm_local_model_path";

// `llm_local_model_path`: success for other keys, non-strings and the empty
// string (no local LLM model). Otherwise the same path rules as
// `custom_model_path`, then a regular file (a stat: a pipe or a device is
// never opened) that passes the GGUF check the local engine loads it with.
// Command errors "Invalid value for 'llm_local_model_path': " followed by the
// path refusals above, "'<path>' is not a regular file" or "'<path>' is not a
// usable GGUF model: <reason>".
AppResult<void> check_llm_local_model_path_setting(const std::string& key, const nlohmann::json& value);

}  // namespace brimvale::engine::settings
