/*
 * Switches the run-as-administrator setting and keeps the autostart entry in step with it. A
 * command is checked, then goes through set_run_as_admin to switch_on or switch_off, which store
 * the flag with persist_run_as_admin and answer with the current status. Switching on without
 * elevation also starts an elevated copy and then calls the exit hook. reconcile_admin_autostart
 * registers the elevated task again when an elevated run finds both the mode and autostart on.
 */
#include "desktop/admin_relaunch.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_file.hpp"
#include "runtime/shutdown.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <thread>

namespace brimvale::desktop {
namespace {

namespace fs = std::filesystem;

constexpr auto kLog = "brimvale_lib::admin_run";
constexpr auto kSetting = "run_as_admin";

// The platform's error text as the user reads it.
// A refused prompt is the user's choice: coded cancelled, not a fault.
AppError elevation_error(const std::string& error, std::string_view step) {
    if (platform::is_cancelled(error)) return AppError::command(kElevationCancelledText).with_code(ErrorCode::Cancelled);
    return AppError::command(fmt::format("{}: {}", step, error));
}

tl::expected<fs::path, std::string> current_exe_path() {
    auto exe = platform::current_platform().processes->current_exe();
    if (!exe) return tl::unexpected(std::string("could not resolve current exe"));
    return *exe;
}

// Registers the task for the current executable and removes the login entry
// it replaces.
AppResult<void> create_admin_autostart_task() {
    auto exe = current_exe_path();
    if (!exe) return tl::unexpected(AppError::command(exe.error()));
    auto& platform = platform::current_platform();
    // Registered before the login entry is removed, so a refusal here leaves the existing
    // autostart untouched.
    if (auto done = platform.extras->set_elevated_autostart(*exe); !done) {
        return tl::unexpected(elevation_error(done.error(), "registering the elevated autostart"));
    }
    // A failed removal is only logged, since the elevated task is already in place.
    if (auto removed = platform.autostart->disable(); !removed) {
        log::warn("brimvale_lib::desktop::autostart", "Failed to delete autostart registry value: {}", removed.error());
    }
    log::info(kLog, "[admin_run] elevated logon task registered for {}", exe->string());
    return {};
}

// A failed query counts as no task, and switch_off then does not restore the login entry.
bool task_exists() {
    auto exists = platform::current_platform().extras->elevated_autostart_exists();
    return exists && *exists;
}

AppResult<RunAsAdminStatus> switch_off() {
    auto& platform = platform::current_platform();
    // Asked before the deletion, because afterwards the task would be gone and the answer lost.
    const bool existed = task_exists();
    // Passing nullopt removes the task. An unsupported error is let through, so the stored flag
    // can still be cleared on a system without elevated autostart.
    if (auto deleted = platform.extras->set_elevated_autostart(std::nullopt);
        !deleted && !platform::is_unsupported(deleted.error())) {
        return tl::unexpected(elevation_error(deleted.error(), "DeleteTask"));
    }
    // create_admin_autostart_task replaced the login entry with the task, so the entry comes back
    // only if a task existed. A user without autostart does not gain one.
    if (existed) {
        auto exe = current_exe_path();
        auto restored = exe ? platform.autostart->enable(*exe) : tl::expected<void, std::string>(tl::unexpected(exe.error()));
        if (!restored) log::warn(kLog, "[admin_run] could not restore non-elevated autostart: {}", restored.error());
    }
    if (auto persisted = persist_run_as_admin(false); !persisted) {
        return tl::unexpected(AppError::command(persisted.error()));
    }
    return run_as_admin_status();
}

AppResult<RunAsAdminStatus> switch_on(const AdminRelaunchOps& ops) {
    // Nothing is stored: a system without elevation never runs in this mode.
    if (!supports_elevation()) {
        return tl::unexpected(AppError::command(kRunAsAdminUnsupportedText).with_code(ErrorCode::Unsupported));
    }
    if (is_elevated()) {
        auto active = query_autostart();
        // The task is created only when autostart is already on; a failed query counts as off. If
        // creation fails, the function returns before the flag is stored.
        if (active && active->enabled) {
            if (auto created = create_admin_autostart_task(); !created) {
                return tl::unexpected(created.error());
            }
        }
        if (auto persisted = persist_run_as_admin(true); !persisted) {
            return tl::unexpected(AppError::command(persisted.error()));
        }
        return run_as_admin_status();
    }
    // Stored before the relaunch, so the flag is already in the settings file when the elevated
    // copy starts.
    if (auto persisted = persist_run_as_admin(true); !persisted) {
        return tl::unexpected(AppError::command(persisted.error()));
    }
    auto& platform = platform::current_platform();
    // The path itself is not used: resolving it is a precondition, and a failure skips the
    // relaunch and goes to the rollback below.
    const auto relaunched =
        current_exe_path().map_error(AppError::command).and_then([&](const fs::path&) -> AppResult<void> {
            const auto pid = std::to_string(platform.processes->self_pid());
            auto done = platform.extras->relaunch_elevated({"--wait-pid", pid});
            if (!done) return tl::unexpected(elevation_error(done.error(), "relaunching elevated"));
            return {};
        });
    // Without an elevated copy the flag goes back to false, for example after a refused prompt.
    // The caller gets the relaunch error even if this second write fails, which is only logged.
    if (!relaunched) {
        if (auto reset = persist_run_as_admin(false); !reset) log::warn(kLog, "[admin_run] {}", reset.error());
        return tl::unexpected(relaunched.error());
    }
    if (ops.exit_after_relaunch) ops.exit_after_relaunch();
    return run_as_admin_status();
}

}  // namespace

// The exit runs on a detached thread after a delay, so switch_on can still return its status
// before the process ends.
AdminRelaunchOps default_admin_relaunch_ops() {
    AdminRelaunchOps ops;
    ops.exit_after_relaunch = [] {
        try {
            std::thread([] {
                std::this_thread::sleep_for(kRelaunchExitDelay);
                runtime::hard_terminate();
            }).detach();
        } catch (const std::system_error&) {
            // Starting a thread throws system_error when the system has no room for one; the
            // process then ends at once, without the delay.
            runtime::hard_terminate();
        }
    };
    return ops;
}

tl::expected<void, std::string> persist_run_as_admin(bool value) {
    // Taken before the read and kept until return, so that reading, changing and writing the file
    // happen under one hold.
    settings_cache::SettingsFileHold hold;
    auto settings = settings_cache::read_settings_object();
    // A failed read stops here; going on would replace the file with an object that lacks the
    // other settings.
    if (!settings) return tl::unexpected(fmt::format("persist {}: {}", kSetting, settings.error().message()));
    (*settings)[kSetting] = value;
    if (auto written = settings_cache::write_own_settings_object(*settings); !written) {
        return tl::unexpected(fmt::format("persist {}: {}", kSetting, written.error().message()));
    }
    return {};
}

AppResult<RunAsAdminStatus> set_run_as_admin(bool enabled, const AdminRelaunchOps& ops) {
    return enabled ? switch_on(ops) : switch_off();
}

AppResult<nlohmann::json> set_run_as_admin_command(const nlohmann::json& params, const AdminRelaunchOps& ops) {
    const auto it = params.is_object() ? params.find("enabled") : params.end();
    // Only a JSON true or false passes; the string "true" or the number 1 gets the same error as a
    // missing key.
    if (!params.is_object() || it == params.end() || !it->is_boolean()) {
        return tl::unexpected(AppError::command("Missing 'enabled' boolean parameter"));
    }
    auto status = set_run_as_admin(it->get<bool>(), ops);
    if (!status) return tl::unexpected(status.error());
    return run_as_admin_status_json(*status);
}

void reconcile_admin_autostart() {
    if (!is_elevated() || !run_as_admin_enabled()) return;
    auto active = query_autostart();
    // Leaves autostart alone when it is off or cannot be queried, so a start never turns it on by
    // itself.
    if (!active || !active->enabled) return;
    if (auto created = create_admin_autostart_task(); !created) {
        log::warn(kLog, "[admin_run] startup reconcile failed: {}", created.error().message());
    }
}

}  // namespace brimvale::desktop
