/*
 * Routes a page's updater command by name and answers it through `respond`. `check` and `download`
 * move the responder into a task on the blocking pool, where the process's updater does the work.
 * Refusals (a bad `rid`, the install commands, an unknown name) are answered at once, on the
 * calling thread. A download's progress travels separately, as shell events tagged with its `rid`.
 */
#include "shell/updater/updater_commands.hpp"

#include "runtime/async_runtime.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/updater/updater.hpp"

#include <fmt/format.h>

namespace brimvale::shell::updater {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::updater";

void download_command(Shell& shell, const Json& args, Responder respond) {
    const auto rid = args.find("rid");
    // In parsed JSON 7 passes, while -1, 7.0 and "7" are refused.
    if (rid == args.end() || !rid->is_number_unsigned()) {
        return respond(tl::unexpected(std::string("invalid args `rid` for command `download`: expected a resource id")));
    }
    // The id is copied out because `args` is only borrowed for this call; `shell` is held by
    // reference and must outlive the task.
    runtime::spawn_blocking([&shell, id = rid->get<std::uint64_t>(), respond = std::move(respond)] {
        const auto kept = process_updater().download(id, [&shell, id](const DownloadEvent& event) {
            shell.emit(std::string(kDownloadProgressEvent), Json{{"rid", id}, {"event", event.kind}, {"data", event.data}});
        });
        if (!kept) return respond(tl::unexpected(kept.error()));
        const auto folder = kept->parent_path().string();
        if (const auto opener = platform::current_platform().opener) {
            // A folder that does not open is only logged: the package is already kept, so the page
            // still gets its path.
            if (const int code = opener->open(folder); code != platform::kOpenSucceeded) {
                log::warn(kLogTarget, "could not open {} (code {})", folder, code);
            }
        }
        respond(Json{{"path", kept->string()}});
    });
}

}  // namespace

void run_updater_command(Shell& shell, std::string_view command, const Json& args, Responder respond) {
    if (command == "check") {
        runtime::spawn_blocking([respond = std::move(respond)] {
            auto answer = process_updater().check();
            if (!answer) {
                // An unreachable server is told once, by the page that asked.
                const auto code = answer.error().code;
                if (code == ErrorCode::Network || code == ErrorCode::Service) {
                    log::debug(kLogTarget, "update check failed: {}", answer.error().message);
                } else {
                    log::warn(kLogTarget, "update check failed: {}", answer.error().message);
                }
            }
            // Errors and results both leave here; a null result is a success.
            respond(std::move(answer));
        });
        // `respond` was moved into the task, so nothing below may use it.
        return;
    }
    if (command == "download") return download_command(shell, args, std::move(respond));
    // `download_and_install` is refused whole, without downloading first.
    if (command == "install" || command == "download_and_install") {
        return respond(tl::unexpected(InvokeError(std::string(kInstallUnsupported), ErrorCode::Unsupported)));
    }
    respond(tl::unexpected(fmt::format("Command plugin:updater|{} not found", command)));
}

}  // namespace brimvale::shell::updater
