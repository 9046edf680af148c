#pragma once
// Starting the application at login, and the administrator mode around it:
// the state behind the autostart commands of the interface. Autostart is
// either the ordinary login entry (an XDG autostart file on Linux) or, with
// the setting `run_as_admin`, an elevated login task; systems without
// elevation (Linux) answer that the task does not exist and the process is
// not elevated.
// Log targets `brimvale_lib::desktop::autostart` (entry lines) and
// `brimvale_lib::autostart` (the path validation).

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::desktop {

// The text of a refused elevation prompt.
inline constexpr auto kElevationCancelledText = "Запуск от администратора отменён в UAC.";
// The answer to turning the administrator mode on where the system has no
// elevation (Linux); the interface words it in its own language.
inline constexpr auto kRunAsAdminUnsupportedText = "Run as administrator is not supported on this system";

// The answer of the autostart commands; JSON keys in this order.
struct AutostartStatus {
    bool enabled = false;
    // Queries: the entry's program as stored, nothing when there is no entry.
    // Switches: the current executable.
    std::optional<std::string> exe_path;
};
nlohmann::json autostart_status_json(const AutostartStatus& status);

// What get_run_as_admin_status builds on; JSON keys in this order.
struct RunAsAdminStatus {
    bool enabled = false;    // the setting run_as_admin, read again from disk
    bool elevated = false;   // the process runs with administrator rights
    bool supported = true;   // the system has elevation (false on Linux)
};
nlohmann::json run_as_admin_status_json(const RunAsAdminStatus& status);

// True when the login entry or, failing that, the elevated task starts this
// executable. The entry's program is compared with the current executable
// ignoring ASCII letter case, quotes around it removed; a different program
// logs the warning "Autostart registry value doesn't match current exe.
// Registry: {}, Current: {}". A login entry that cannot be read counts as
// absent. Error (Command): "Failed to get current exe path: {}".
AppResult<AutostartStatus> query_autostart();

// Switches autostart on or off: with run_as_admin the elevated task, else the
// login entry. Switching on first validates the executable. Answers
// {enabled: the requested state, exe_path: the current executable}. Errors
// are of the Command kind, with the validation's or the platform's text (a
// refused elevation prompt: "Запуск от администратора отменён в UAC."). On
// a system without elevation run_as_admin is ignored.
AppResult<AutostartStatus> set_autostart_enabled(bool enable);

// Checks an executable before it is written into an autostart entry, in this
// order: it exists ("Autostart: executable does not exist: {}"), its path is
// absolute ("Autostart: executable path must be absolute"), it holds none of
// it is a regular file this user may execute ("Autostart: executable is not
// a regular executable file: {}"; Linux executables carry no extension, so
// none is required), it holds none of ; & | > < ` $ ( ) LF CR = "
// ("Autostart: path contains suspicious character: '{}'", the first of that
// list found), and no folder of it is named temp, tmp or downloads in any
// letter case ("Autostart: executable is in suspicious directory: {}").
tl::expected<void, std::string> validate_autostart_exe(const std::filesystem::path& exe);

// The setting run_as_admin as stored in settings.json on disk (not the
// cache): false when missing, unreadable or not a boolean.
bool run_as_admin_enabled();

// The process runs elevated. False where the system has no elevation, and on
// any error.
bool is_elevated();

// The system knows elevation at all (the platform does not answer kUnsupported).
bool supports_elevation();

// run_as_admin_enabled(), is_elevated(), supports_elevation().
RunAsAdminStatus run_as_admin_status();

}  // namespace brimvale::desktop
