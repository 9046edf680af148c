#pragma once
// The model path settings name files the program loads: the custom model
// path (`custom_model_path`) must be an existing model file or folder, the
// local LLM model path (`llm_local_model_path`) an existing GGUF file. (The
// models-folder settings are checked by check_models_folder_setting, in
// file_access/models_folder_rules.hpp.)

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimvale::engine::settings {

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
