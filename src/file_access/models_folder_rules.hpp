#pragma once
// The models-folder settings (`shared_models_path`, `local_models_path`) make
// their folder a root for model files and a place the program writes to, so
// they must name a folder of the user's own: an absolute path without control
// characters, not the file-system root, not a folder right below it (/opt,
// /home, /srv, ...), not a system folder (/etc, /usr, /bin, /sbin, /lib*,
// /boot, /dev, /proc, /sys, /run, /var) nor anything inside one; an existing
// folder, or one that can be made inside the home folder. The folder is
// compared in its canonical form, so a link or "../" cannot point around the
// rules. The path confinement reads the same rules to decide which stored
// folders are model roots.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale::file_access {

// Characters of a refused folder or path repeated in the refusal.
inline constexpr std::size_t kShownFolderChars = 200;

// True when `text` holds a control character (a byte below 0x20, or 0x7f).
bool has_control_character(std::string_view text);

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

}  // namespace brimvale::file_access
