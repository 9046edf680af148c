#pragma once
// `browse_file` and `save_text_file`: the native open-file and save-file
// dialogs of the desktop shell, and their registration as engine commands
// (awaited: they answer from the dialog's callback). The dialog runs on the
// UI thread; the command returns at once and answers from the dialog's
// callback, so no worker waits for the user. Answers: {"success": true,
// "path"} for a choice, {"success": false, "cancelled": true} for a
// dismissed dialog.

#include "engine/router/engine_handlers.hpp"
#include "engine/router/router.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::desktop {

using Json = nlohmann::json;

inline constexpr std::string_view kBrowseTitle = "Select File";
inline constexpr std::string_view kSaveTitle = "Save";
inline constexpr std::string_view kDefaultExportName = "export.txt";
inline constexpr std::string_view kNoShellMessage = "No desktop shell to show the file dialog";

// What the dialog is asked to show, read from the command parameters.
struct DialogOptions {
    std::string title;                        // `title`, else the command's default
    std::optional<std::string> initial_path;  // `initial_path` when a non-empty string
    std::vector<shell::FileDialogFilter> filters;
    std::optional<std::string> default_name;  // save only: `default_name`, else "export.txt"
};

// The extensions of one patterns text ("*.wav *.mp3" -> wav, mp3): split at
// white space, leading "*." pairs then leading "*" removed, empties dropped.
std::vector<std::string> filter_extensions(std::string_view patterns);

// Reads `title`, `initial_path`, `filters` (an array of {name, extensions}
// objects, extensions without the dot, "*" or "*.wav" forms taken too) and
// `filetypes` (an array of [name, patterns, ...] entries); an entry without a
// string name or without any extension is skipped. For a save dialog also
// `default_name`. A member of another type is the invalid-argument error.
AppResult<DialogOptions> dialog_options(const Json& params, std::string_view default_title, bool save);

// The native open-file dialog for one file.
void browse_file(const Json& params, engine::router::Completion done);

// params {content (required), default_name, title, initial_path, filetypes}.
// The chosen path must pass validate_user_path; the content then replaces the
// file through a temporary file in the same folder. "Missing 'content'
// parameter", the refusal of validate_user_path, "Failed to write <path>:
// <system error>" (Command).
void save_text_file(const Json& params, engine::router::Completion done);

// Adds browse_file and save_text_file to `handlers`. Once at start-up.
void register_file_dialog_commands(engine::router::EngineHandlers& handlers);

}  // namespace brimvale::desktop
