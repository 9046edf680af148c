#pragma once
// The models-folder settings (`shared_models_path`, `local_models_path`) make
// their folder a root for model files, so they may not name the file-system
// root or a system folder (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev,
// /proc, /sys, /run, /var), nor anything inside one. The folder is compared
// in its canonical form, so a link or "../" cannot point around the rule.

#include "app_error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimvale::engine::settings {

// True for the keys whose value is a models folder.
bool is_models_folder_key(std::string_view key);

// Command error "Invalid value for '<key>': '<folder>' is the file-system root
// or a system folder; choose a folder of your own for models" for such a
// folder; success for other keys, non-strings and the empty string (no folder).
AppResult<void> check_models_folder_setting(const std::string& key, const nlohmann::json& value);

}  // namespace brimvale::engine::settings
