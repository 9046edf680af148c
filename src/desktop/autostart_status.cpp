/*
 * Reads and switches the start at login, and reports the administrator mode around it. A query
 * compares the stored login entry with the running executable and falls back to the elevated task.
 * A switch resolves the executable, validates it when turning on, then goes to the elevated task
 * or the login entry, depending on the setting and on whether the system knows elevation. No state
 * is kept here: the platform layer and the settings file are asked again on each call.
 */
#include "desktop/autostart_status.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_file.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <system_error>

namespace brimvale::desktop {
namespace {

namespace fs = std::filesystem;

constexpr auto kEntryLog = "brimvale_lib::desktop::autostart";
constexpr auto kValidationLog = "brimvale_lib::autostart";

// Characters a shell or an entry parser could read as more than a path, in
// the order they are tested.
constexpr std::array<char, 13> kSuspiciousChars = {';', '&', '|', '>', '<', '`', '$', '(', ')', '\n', '\r', '=', '"'};
// Folders from which nothing should start at login: anyone may drop files there.
constexpr std::array<std::string_view, 3> kSuspiciousFolders = {"temp", "tmp", "downloads"};

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters outside ASCII stay as
// they are and such letters still compare by exact case.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Removes any number of quotes at both ends but none inside: "/opt/app" in quotes becomes
// /opt/app, and a text of quotes alone becomes empty.
std::string strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

AppResult<fs::path> current_exe() {
    auto exe = platform::current_platform().processes->current_exe();
    if (!exe) return tl::unexpected(AppError::command(fmt::format("Failed to get current exe path: {}", exe.error())));
    return *exe;
}

// The elevated task exists; "unsupported" and every other failure count as no.
bool elevated_task_exists() {
    auto exists = platform::current_platform().extras->elevated_autostart_exists();
    return exists && *exists;
}

}  // namespace

nlohmann::json autostart_status_json(const AutostartStatus& status) {
    nlohmann::json out = nlohmann::json::object();
    out["enabled"] = status.enabled;
    // The key is present even without an entry, with null as its value.
    out["exe_path"] = status.exe_path ? nlohmann::json(*status.exe_path) : nlohmann::json(nullptr);
    return out;
}

nlohmann::json run_as_admin_status_json(const RunAsAdminStatus& status) {
    return {{"enabled", status.enabled}, {"elevated", status.elevated}, {"supported", status.supported}};
}

AppResult<AutostartStatus> query_autostart() {
    auto exe = current_exe();
    if (!exe) return tl::unexpected(exe.error());

    bool matches = false;
    std::optional<std::string> stored;
    // Two checks are needed: the first that the query succeeded, the second that an entry was
    // found.
    if (auto entry = platform::current_platform().autostart->query(); entry && *entry) {
        stored = (*entry)->exe;
        const std::string program = strip_quotes(*stored);
        matches = ascii_lower(program) == ascii_lower(exe->string());
        // An entry with an empty program still counts as no match, but gives no warning because
        // there is no other program to name.
        if (!matches && !stored->empty()) {
            log::warn(kEntryLog, "Autostart registry value doesn't match current exe. Registry: {}, Current: {}",
                      *stored, exe->string());
        }
    }
    // The task is asked about only when the entry does not match. The answer can therefore be
    // enabled while exe_path is empty or names a different program. The stored text is returned
    // with its quotes.
    return AutostartStatus{matches || elevated_task_exists(), stored};
}

tl::expected<void, std::string> validate_autostart_exe(const fs::path& exe) {
    std::error_code ec;
    // The error_code overload keeps a failed lookup, such as an unreadable parent folder, from
    // throwing; it is reported as a missing executable.
    if (!fs::exists(exe, ec) || ec) {
        return tl::unexpected(fmt::format("Autostart: executable does not exist: {}", exe.string()));
    }
    if (!exe.is_absolute()) return tl::unexpected(std::string("Autostart: executable path must be absolute"));
    // Linux executables carry no extension: the file itself must be a
    // regular file that may be executed.
    if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0) {
        return tl::unexpected(fmt::format("Autostart: executable is not a regular executable file: {}", exe.string()));
    }
    const std::string text = exe.string();
    for (char c : kSuspiciousChars) {
        // The character is refused anywhere in the path, folder names included: /opt/a=b/app fails
        // although the file system allows that name.
        if (text.find(c) != std::string::npos) {
            return tl::unexpected(fmt::format("Autostart: path contains suspicious character: '{}'", c));
        }
    }
    const std::string lower = ascii_lower(text);
    for (std::string_view folder : kSuspiciousFolders) {
        // The slashes on both sides make this match whole folder names: /home/u/Downloads/app is
        // refused for "downloads", while /opt/templates/app passes because "/temp/" does not occur
        // in it. A file that is itself called tmp passes too, having no slash after its name.
        if (lower.find(fmt::format("/{}/", folder)) != std::string::npos) {
            return tl::unexpected(fmt::format("Autostart: executable is in suspicious directory: {}", folder));
        }
    }
    log::debug(kValidationLog, "Autostart: executable path validation passed: {}", text);
    return {};
}

AppResult<AutostartStatus> set_autostart_enabled(bool enable) {
    auto exe = current_exe();
    if (!exe) return tl::unexpected(exe.error());
    auto& platform = platform::current_platform();

    // Only switching on is validated, so autostart can still be switched off from a location that
    // the checks would refuse.
    if (enable) {
        if (auto valid = validate_autostart_exe(*exe); !valid) {
            return tl::unexpected(AppError::command(valid.error()));
        }
    }
    // Where the system has no elevation the mode has nothing to act on: the
    // ordinary login entry is used.
    if (run_as_admin_enabled() && supports_elevation()) {
        // The elevated task replaces the login entry; the entry is left as it is.
        auto done = platform.extras->set_elevated_autostart(enable ? std::optional<fs::path>(*exe) : std::nullopt);
        // A path registers the task for that executable; nullopt asks for its removal.
        if (!done) {
            // A refused prompt gets its own error code, so callers can tell the user's decision
            // from a real failure.
            if (platform::is_cancelled(done.error())) {
                return tl::unexpected(AppError::command(kElevationCancelledText).with_code(ErrorCode::Cancelled));
            }
            return tl::unexpected(AppError::command(done.error()));
        }
    } else if (enable) {
        if (auto done = platform.autostart->enable(*exe); !done) {
            return tl::unexpected(AppError::command(done.error()));
        }
        log::info(kEntryLog, "Autostart enabled: {}", exe->string());
    } else {
        // Removing the entry never fails towards the caller.
        if (auto done = platform.autostart->disable(); !done) {
            log::warn(kEntryLog, "Failed to delete autostart registry value: {}", done.error());
        }
        log::info(kEntryLog, "Autostart disabled");
    }
    // Built from the request without querying again, so it does not show what the platform now
    // holds.
    return AutostartStatus{enable, exe->string()};
}

bool run_as_admin_enabled() {
    // The type is tested before get<bool>(), which throws on any other JSON type; a stored "true"
    // in quotes therefore reads as false.
    const auto value = settings_cache::read_setting_from_disk("run_as_admin");
    return value && value->is_boolean() && value->get<bool>();
}

bool is_elevated() {
    auto elevated = platform::current_platform().extras->is_elevated();
    return elevated && *elevated;
}

bool supports_elevation() {
    auto elevated = platform::current_platform().extras->is_elevated();
    // Only the unsupported error means there is no elevation. Any other failure still counts as
    // supported, so a status can say supported while is_elevated() answers false.
    return elevated || !platform::is_unsupported(elevated.error());
}

RunAsAdminStatus run_as_admin_status() { return {run_as_admin_enabled(), is_elevated(), supports_elevation()}; }

}  // namespace brimvale::desktop
