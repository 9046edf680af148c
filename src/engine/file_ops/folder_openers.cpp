#include "engine/file_ops/folder_openers.hpp"

#include "app/app_handle.hpp"

#include "file_access/path_validation.hpp"
#include "data/data_paths.hpp"
#include "engine/file_ops/model_folder.hpp"
#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/launcher.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "platform/file_system.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/models_folder.hpp"

#include <fmt/format.h>

#include <system_error>

namespace brimvale::engine::file_ops {
namespace {

namespace fs = std::filesystem;

constexpr auto kDefaultEngine = "whisper-cpp";
constexpr auto kFallbackModelsSubdir = "ggml";

// Creates `folder` with its parents when it cannot be seen; a failure is
// ignored because the open that follows reports a folder that is still absent.
void ensure_folder(const fs::path& folder) {
    platform::FileSystem& files = platform::file_system();
    const auto kind = files.kind(folder);
    if (!kind || *kind == platform::FileKind::Missing) (void)files.create_directories(folder);
}

}  // namespace

std::string path_text(const fs::path& path) {
    std::string out;
    out.reserve(path.native().size());
    // A valid sequence re-encodes to its own bytes; a stray byte decodes as U+FFFD.
    for (const auto& ch : text::decode(path.native())) text::append_utf8(out, ch.value);
    return out;
}

AppResult<Json> open_and_answer(const fs::path& target) {
    const auto opened = voice_commands::shell_execute_open(*platform::current_platform().opener, target.string());
    if (opened.failed) {
        // A desktop without a file manager: the windows tell where the
        // folder is, since nothing on the screen shows it.
        std::error_code ec;
        const auto text = voice_commands::open_failure_text(opened.code, target.string());
        if (opened.code == platform::kOpenNoAssociation && fs::is_directory(target, ec)) {
            app::emit_event(std::string(kFolderNotOpenedEvent), Json{{"path", path_text(target)}});
            return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::FolderShownInstead, text));
        }
        return tl::unexpected(AppError::engine(text));
    }
    return Json{{"success", true}, {"path", path_text(target)}};
}

AppResult<Json> open_data_folder(std::string_view name) {
    fs::path folder;
    if (name == "logs") {
        folder = data_paths::logs_dir();
    } else if (name == "recordings") {
        folder = data_paths::recordings_dir();
    } else {
        return tl::unexpected(AppError::command(fmt::format("Unknown data folder: {}", name)));
    }
    ensure_folder(folder);
    return open_and_answer(folder);
}

AppResult<Json> open_voice_commands_log(const voice_commands::VoiceCommandTime& time) {
    const fs::path logs = data_paths::logs_dir();
    // Today's file as the audit writer names it (by the UTC date).
    const fs::path log_file = voice_commands::audit_log::audit_file_path(logs, time.wall.now());
    std::error_code ec;
    if (fs::exists(log_file, ec)) {
        auto answer = open_and_answer(log_file);
        if (answer) (*answer)["kind"] = "file";
        return answer;
    }
    ensure_folder(logs);
    auto answer = open_and_answer(logs);
    if (answer) (*answer)["kind"] = "folder";
    return answer;
}

AppResult<Json> open_config_file() {
    const fs::path settings = settings_cache::settings_path();
    std::error_code ec;
    if (!fs::exists(settings, ec)) {
        if (auto text = settings_cache::read_settings_json_locked(); !text) return tl::unexpected(text.error());
    }
    return open_and_answer(settings);
}

AppResult<Json> open_models_folder() {
    const std::string engine = settings_cache::get_str("engine", kDefaultEngine);
    const std::string subdir = models_subdir_for_engine(engine).value_or(kFallbackModelsSubdir);
    const fs::path folder = settings_cache::engine_models_dir(subdir);
    ensure_folder(folder);
    return open_and_answer(folder);
}

AppResult<Json> open_folder_path(const Json& params) {
    const auto path = router::param_str(params, "path");
    if (!path)
        return tl::unexpected(AppError::command("Missing 'path' parameter").with_code(ErrorCode::InvalidArgument));
    // The interface offers only folders where it wrote the user's files, so
    // nothing outside the user-data roots is opened (/etc, /proc/self, ...).
    auto folder = file_access::validate_user_data_path(*path);
    if (!folder) return tl::unexpected(folder.error());
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return tl::unexpected(AppError::command(fmt::format("Not a folder: {}", *path)));
    if (auto opened = open_and_answer(*folder); !opened) return opened;
    return Json{{"success", true}, {"path", *path}};
}

AppResult<Json> open_url(const Json& params) {
    const auto url = router::param_str(params, "url");
    if (!url) return tl::unexpected(AppError::command("Missing 'url' parameter"));
    // Exact and lower-case: "HTTPS://" and "http://" are refused here even
    // though the intake lets them through.
    if (url->size() < kHttpsPrefixBytes || !url->starts_with("https://")) {
        return tl::unexpected(AppError::command(std::string(kOnlyHttpsMessage)));
    }
    if (auto opened = voice_commands::launch_url(*platform::current_platform().opener, *url); !opened)
        return tl::unexpected(AppError::command(opened.error()));
    return Json{{"success", true}};
}

}  // namespace brimvale::engine::file_ops
