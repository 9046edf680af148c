#pragma once
// The engine commands that open the application's own folders and files, a
// folder the user chose and https links, each through the desktop's default
// handler. Every successful open answers {"success": true, "path": <the
// opened path as UTF-8, invalid bytes replaced>}; a refused open answers the
// opener's text as an Engine error, except `open_url`, whose errors are all
// Command errors.
// Log target `brimvale_lib::engine::file_ops`.

#include "errors/app_error.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::engine::file_ops {

using Json = nlohmann::json;

inline constexpr std::string_view kOnlyHttpsMessage = "Only https URLs may be opened";
// Shortest text that can be a whole "https://" link prefix.
inline constexpr std::size_t kHttpsPrefixBytes = 8;

// A path as JSON text: its bytes when they are UTF-8, else with each invalid
// byte replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "logs" opens logs_dir, "recordings" recordings_dir (anything else: a
// Command error); the folder is created first when missing (a failure is left
// to the open to report).
AppResult<Json> open_data_folder(std::string_view name);

// Today's voice-command log (logs_dir/voice-commands.<local %Y-%m-%d>.log,
// the day as `time`'s wall clock has it) with "kind": "file"; when there is
// none yet, the logs folder with "kind": "folder".
AppResult<Json> open_voice_commands_log(const voice_commands::VoiceCommandTime& time);

// settings.json, re-created from the defaults first when missing (that
// read's error ends the command).
AppResult<Json> open_config_file();

// The models folder of the `engine` setting's engine, created when missing.
AppResult<Json> open_models_folder();

// params {path}: an existing folder inside the user-data roots (see
// validate_user_data_path), answered with the path as given.
// "Missing 'path' parameter", the refusals of validate_user_data_path,
// "Not a folder: <path>" (Command).
AppResult<Json> open_folder_path(const Json& params);

// params {url}: only a text that begins with the exact lower-case
// "https://" reaches the link opener; answers {"success": true}.
// "Missing 'url' parameter", kOnlyHttpsMessage, the opener's text (Command).
AppResult<Json> open_url(const Json& params);

// Sent to the windows when no program on the desktop opens a folder:
// {"path": the folder}, so that they can show where it is.
inline constexpr std::string_view kFolderNotOpenedEvent = "bv:folder_not_opened";

// Opens `folder` and answers {"success", "path"}; the opener's refusal as an
// Engine error worded by open_failure_text, and for a folder no program
// opens kFolderNotOpenedEvent besides. Shared with open_model_folder.
AppResult<Json> open_and_answer(const std::filesystem::path& target);

}  // namespace brimvale::engine::file_ops
