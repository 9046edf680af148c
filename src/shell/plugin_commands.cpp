/*
 * Decides and runs the plugin: commands of pages. run_plugin_command checks the call against a
 * process-wide grant table, splits the name into plug-in and command, and hands it on. Dialogs and
 * the updater take over the responder and answer later; the rest goes through run_sync_command,
 * whose result is answered at once. Handlers that return an optional use an empty one for a
 * command they don't know, which becomes the "not found" answer. The grant table is replaced as a
 * whole under a mutex, so a check in progress keeps the table it started with.
 */
#include "shell/plugin_commands.hpp"

#include "page_context/identity.hpp"
#include "page_context/permission_manifests.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/process_args.hpp"
#include "shell/message_dialogs.hpp"
#include "shell/updater/updater_commands.hpp"
#include "shell/window_plugin.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <utility>

namespace brimvale::shell {
namespace {

// Pages' log lines land under this target.
constexpr std::string_view kPageLogTarget = "brimvale_lib::webview";
// The log plug-in's levels: 1 trace … 5 error.
constexpr int kLowestLogLevel = 1;
constexpr int kHighestLogLevel = 5;

// A function-local static is built at its first use, so the grants can be asked for while other
// static objects are still being set up.
std::mutex& grants_mutex() {
    static std::mutex mutex;
    return mutex;
}

// REQUIRES: grants_mutex() held.
std::shared_ptr<const page_context::CommandGrantTable>& grants_locked() {
    // Built once, at the first call. The function returns a reference to the pointer itself, which
    // lets install_command_grants put another table in its place.
    static auto table = std::make_shared<const page_context::CommandGrantTable>(
        page_context::build_command_grants(page_context::permission_manifests()));
    return table;
}

// Returns a copy of the pointer, made under the lock. The caller then reads its table without the
// lock, and the table stays alive even if another one is installed meanwhile.
std::shared_ptr<const page_context::CommandGrantTable> grants() {
    std::lock_guard lock(grants_mutex());
    return grants_locked();
}

bool plugin_exists(std::string_view plugin) {
    for (const auto& [group, manifest] : page_context::permission_manifests()) {
        std::string_view name(group);
        // Core plug-ins are listed with a prefix that commands leave out: the group "core:window"
        // answers to the plug-in name "window". The 5 is the length of "core:".
        if (name.starts_with("core:")) name.remove_prefix(5);
        if (name == plugin) return true;
    }
    return false;
}

InvokeResult not_found(const std::string& cmd) {
    return tl::unexpected(InvokeError("Command " + cmd + " not found", ErrorCode::NotFound));
}

InvokeError invalid_arg(std::string_view name, std::string_view command, std::string_view expected) {
    return {plugin_argument_error(name, command, expected), ErrorCode::InvalidArgument};
}

InvokeResult page_log(const Json& args) {
    const auto level = args.find("level");
    // The order of the tests matters: the iterator is compared with end before it is read, and the
    // kind is checked before get<int> converts the value.
    if (level == args.end() || !level->is_number_integer() || level->get<int>() < kLowestLogLevel ||
        level->get<int>() > kHighestLogLevel) {
        return tl::unexpected(invalid_arg("level", "log", "a number from 1 to 5"));
    }
    const auto message = args.find("message");
    if (message == args.end() || !message->is_string()) {
        return tl::unexpected(invalid_arg("message", "log", "a string"));
    }
    static constexpr std::array kLevels = {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                           log::Level::Error};
    // The range check above keeps the index inside the array: level 1 gives index 0, Trace, and
    // level 5 gives index 4, Error.
    log::write(kLevels[static_cast<std::size_t>(level->get<int>() - kLowestLogLevel)], kPageLogTarget,
               message->get_ref<const std::string&>());
    return Json(nullptr);
}

// listen {event}: the calling window's page listens to `event` from now on
// (the shell records it before it handles the page's next message); answers
// the registration's id. unlisten {event, eventId}: withdraws that
// registration; an id the window does not hold changes nothing.
std::optional<InvokeResult> event_command(Shell& shell, std::string_view command, const Json& args,
                                          const std::string& caller) {
    if (command == "listen") {
        const auto event = args.find("event");
        if (event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
            return tl::unexpected(invalid_arg("event", command, "an event name"));
        }
        return Json(shell.page_listen(caller, event->get<std::string>()));
    }
    if (command == "unlisten") {
        const auto id = args.find("eventId");
        // The parser stores a whole number without a sign as unsigned, so an id such as 3 passes,
        // while -1, 3.0 and "3" are refused.
        if (id == args.end() || !id->is_number_unsigned()) {
            return tl::unexpected(invalid_arg("eventId", command, "the id listen answered"));
        }
        shell.page_unlisten(caller, id->get<std::uint64_t>());
        return Json(nullptr);
    }
    // An empty optional tells run_sync_command that the command is unknown here, which is
    // different from a command that ran and failed.
    if (command != "emit" && command != "emit_to") return std::nullopt;
    const auto event = args.find("event");
    if (event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
        return tl::unexpected(invalid_arg("event", command, "an event name"));
    }
    // A missing payload is sent on as null, so a listener can't tell it from a payload that was
    // null.
    const Json payload = args.value("payload", Json(nullptr));
    std::optional<std::string> target;
    if (command == "emit_to") {
        // The target is a label, or {kind, label} as the pages' library sends it.
        const auto it = args.find("target");
        // Both "main" and {"label": "main"} set the target to main. Unlike emit, which leaves the
        // target empty, emit_to without a usable label is refused, so a mistyped target doesn't
        // turn into an event without one.
        if (it != args.end() && it->is_string()) {
            target = it->get<std::string>();
        } else if (it != args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
            target = (*it)["label"].get<std::string>();
        } else {
            return tl::unexpected(invalid_arg("target", command, "a window label"));
        }
    }
    shell.dispatch_page_event(event->get<std::string>(), payload, target);
    return Json(nullptr);
}

std::optional<InvokeResult> notification_command(std::string_view command, const Json& args) {
    // The desktop shows notifications without asking the user first.
    if (command == "is_permission_granted") return Json(true);
    if (command == "request_permission" || command == "permission_state") return Json("granted");
    if (command != "notify") return std::nullopt;
    // The fields may sit under "options" or directly in the arguments. contains comes first
    // because operator[] on a const object must not be given a missing key. The reference points
    // into args, so nothing is copied.
    const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    const auto title = options.find("title");
    if (title == options.end() || !title->is_string()) {
        return tl::unexpected(invalid_arg("title", command, "a string"));
    }
    const auto body = options.find("body");
    // A body that is missing or null is accepted and shown as empty text; another kind, such as a
    // number, is refused.
    if (body != options.end() && !body->is_null() && !body->is_string()) {
        return tl::unexpected(invalid_arg("body", command, "a string"));
    }
    const auto notifier = platform::current_platform().notifier;
    if (!notifier) return tl::unexpected(std::string("notifications are not available"));
    auto shown = notifier->show({title->get<std::string>(), body == options.end() || body->is_null()
                                                                ? std::string()
                                                                : body->get<std::string>()});
    if (!shown) return tl::unexpected(shown.error());
    return Json(nullptr);
}

std::optional<InvokeResult> process_command(Shell& shell, std::string_view command, const Json& args) {
    if (command == "restart") return restart_program(shell);
    if (command != "exit") return std::nullopt;
    int code = 0;
    // A missing or null code means 0, as set above.
    if (const auto it = args.find("code"); it != args.end() && !it->is_null()) {
        if (!it->is_number_integer()) return tl::unexpected(invalid_arg("code", command, "a whole number"));
        code = it->get<int>();
    }
    log::info(kPageLogTarget, "a page asked the program to exit with code {}", code);
    shell.exit(code);
    return Json(nullptr);
}

// A save dialog's defaultPath: an existing folder is where the dialog starts;
// anything else names the file to propose, and its folder, when it has one,
// is where the dialog starts.
void take_save_default_path(FileDialogRequest& request, const std::string& path) {
    // The overload with an error code doesn't throw: a path that can't be examined counts as no
    // folder and is treated as a file name below.
    std::error_code ignored;
    if (path.empty() || std::filesystem::is_directory(path, ignored)) {
        request.initial_path = path;
        return;
    }
    const std::filesystem::path file(path);
    // When no such folder exists, "/data/notes.txt" proposes notes.txt and starts in /data, while
    // plain "notes.txt" sets just the name. A path with a slash at its end, "/data/new/", has an
    // empty file name, so nothing is proposed and the dialog starts in /data/new.
    if (const auto name = file.filename().string(); !name.empty()) request.proposed_name = name;
    if (file.has_parent_path()) request.initial_path = file.parent_path().string();
}

// open {title, multiple, directory, filters: [{name, extensions}], defaultPath}
// and save {title, filters, defaultPath}: the chosen path (a list of one for
// `multiple`), or null when the user dismissed the dialog.
void file_dialog_command(Shell& shell, std::string_view command, const Json& args, Responder respond) {
    const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    FileDialogRequest request;
    request.kind = command == "save" ? FileDialogKind::Save : FileDialogKind::Open;
    // Read from the arguments for open alone; a save dialog has one result whatever the page sent.
    // The flag is kept in a local as well, because the request is moved away before the answer is
    // shaped.
    const bool multiple = command == "open" && options.value("multiple", false);
    // A folder dialog is an open with directory set, so the page sees one command for both. This
    // must come before defaultPath is read, which depends on the kind.
    if (command == "open" && options.value("directory", false)) request.kind = FileDialogKind::Folder;
    request.multiple = multiple;
    // A title or defaultPath that isn't a string is passed over without an error, while a
    // malformed filter list below is refused.
    if (const auto it = options.find("title"); it != options.end() && it->is_string()) request.title = *it;
    if (const auto it = options.find("defaultPath"); it != options.end() && it->is_string()) {
        if (request.kind == FileDialogKind::Save) {
            take_save_default_path(request, it->get<std::string>());
        } else {
            request.initial_path = it->get<std::string>();
        }
    }
    if (const auto it = options.find("filters"); it != options.end() && !it->is_null()) {
        // Each refusal returns straight after responding, so the dialog isn't shown and the page
        // gets one answer.
        if (!it->is_array()) return respond(tl::unexpected(invalid_arg("filters", command, "a list")));
        for (const auto& filter : *it) {
            FileDialogFilter entry;
            if (!filter.is_object() || !filter.contains("extensions") || !filter["extensions"].is_array()) {
                return respond(tl::unexpected(invalid_arg("filters", command, "{name, extensions} objects")));
            }
            // A filter without a name gets an empty one; the extensions list is the part that must
            // be there.
            entry.name = filter.value("name", std::string());
            for (const auto& extension : filter["extensions"]) {
                if (!extension.is_string()) {
                    return respond(tl::unexpected(invalid_arg("filters", command, "extensions as strings")));
                }
                entry.extensions.push_back(extension.get<std::string>());
            }
            request.filters.push_back(std::move(entry));
        }
    }
    // The callback holds its own copy of respond and of multiple, since this function has returned
    // by the time the user chooses.
    shell.show_file_dialog_paths(std::move(request),
                                 [respond, multiple](std::optional<std::vector<std::string>> chosen) {
                                     if (!chosen || chosen->empty()) return respond(Json(nullptr));
                                     // The page gets the shape it asked for, not one that follows
                                     // the number of files: with multiple set, one chosen file is
                                     // still a list of one.
                                     respond(multiple ? Json(*chosen) : Json(chosen->front()));
                                 });
}

// message {message, title, kind: "info"|"warning"|"error", buttons: "Ok"|
// "OkCancel"|"YesNo"|"YesNoCancel"}: the name of the button pressed ("Ok",
// "Cancel", "Yes", "No"), once the user answered.
void message_dialog_command(Shell& shell, std::string_view command, const Json& args, Responder respond) {
    const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    MessageDialogRequest request;
    const auto message = options.find("message");
    if (message == options.end() || !message->is_string()) {
        return respond(tl::unexpected(invalid_arg("message", command, "a string")));
    }
    request.message = message->get<std::string>();
    // For the title, kind and buttons, a missing or null field keeps the request's default, while
    // a value that is present but wrong is refused before a dialog is shown.
    if (const auto it = options.find("title"); it != options.end() && !it->is_null()) {
        if (!it->is_string()) return respond(tl::unexpected(invalid_arg("title", command, "a string")));
        request.title = it->get<std::string>();
    }
    if (const auto it = options.find("kind"); it != options.end() && !it->is_null()) {
        // A value that isn't a string and a string that names no kind both end as an empty
        // optional, so one test refuses both.
        const auto kind = it->is_string() ? message_dialog_kind_named(it->get_ref<const std::string&>()) : std::nullopt;
        if (!kind) return respond(tl::unexpected(invalid_arg("kind", command, "\"info\", \"warning\" or \"error\"")));
        request.kind = *kind;
    }
    if (const auto it = options.find("buttons"); it != options.end() && !it->is_null()) {
        const auto buttons =
            it->is_string() ? message_dialog_buttons_named(it->get_ref<const std::string&>()) : std::nullopt;
        if (!buttons) {
            return respond(tl::unexpected(
                invalid_arg("buttons", command, "\"Ok\", \"OkCancel\", \"YesNo\" or \"YesNoCancel\"")));
        }
        request.buttons = *buttons;
    }
    shell.show_message_dialog(std::move(request), [respond](MessageDialogAnswer answer) {
        respond(Json(std::string(message_dialog_answer_name(answer))));
    });
}

// Runs the commands that have their answer by the time they return. A plug-in that passed
// plugin_exists but has no branch here, or whose handler doesn't know the command, leaves answer
// empty.
InvokeResult run_sync_command(Shell& shell, const std::string& cmd, std::string_view plugin,
                              std::string_view command, const Json& args, const std::string& caller) {
    std::optional<InvokeResult> answer;
    if (plugin == "app") {
        if (command == "version") return Json(page_context::kAppVersion);
        if (command == "name") return Json(page_context::kProductName);
        if (command == "identifier") return Json(page_context::kAppIdentifier);
    } else if (plugin == "log" && command == "log") {
        return page_log(args);
    } else if (plugin == "window" || plugin == "webview") {
        answer = run_window_plugin(shell, plugin, command, args, caller);
    } else if (plugin == "event") {
        answer = event_command(shell, command, args, caller);
    } else if (plugin == "notification") {
        answer = notification_command(command, args);
    } else if (plugin == "process") {
        answer = process_command(shell, command, args);
    }
    // The error names the whole command as the page sent it, prefix included.
    return answer ? std::move(*answer) : not_found(cmd);
}

}  // namespace

// The steps that can fail come before shell.exit. If the path can't be found or the new process
// doesn't start, this instance goes on running and the page gets the error text.
InvokeResult restart_program(Shell& shell) {
    auto& platform = platform::current_platform();
    const auto exe = platform.processes->current_exe();
    if (!exe) return tl::unexpected("restart failed: " + exe.error());
    // The arguments are made from the kept command line and this process's pid, the instance the
    // new one has to wait for.
    const auto arguments = restart_arguments(kept_command_line(), platform.processes->self_pid());
    const auto started =
        platform.programs->spawn_with_arguments(exe->string(), platform::ProgramLookup::LiteralPath, arguments);
    if (!started) return tl::unexpected("restart failed: " + started.error().message);
    log::info(kPageLogTarget, "a page asked the program to restart");
    shell.exit(0);
    return Json(nullptr);
}


void install_command_grants(page_context::CommandGrantTable table) {
    // The new table is allocated before the lock is taken, which keeps the locked part down to one
    // pointer assignment.
    auto installed = std::make_shared<const page_context::CommandGrantTable>(std::move(table));
    std::lock_guard lock(grants_mutex());
    grants_locked() = std::move(installed);
}

void run_plugin_command(Shell& shell, Invocation& invocation) {
    const auto& cmd = invocation.cmd;
    const auto respond = [&invocation](InvokeResult result) {
        // A caller may leave the responder empty; the command still runs and its answer is
        // dropped. The lambda reads invocation.respond when called, so it must not be used once
        // that responder has been moved out below.
        if (invocation.respond) invocation.respond(std::move(result));
    };
    const auto table = grants();
    // Asked before the plug-in is looked up, so a page without a grant gets the same kind of
    // refusal whether or not the plug-in exists.
    if (!page_context::command_allowed(
            *table, cmd, page_context::CallingPage{invocation.window_label, "", page_context::PageOrigin::Local})) {
        return respond(tl::unexpected(InvokeError(page_context::command_not_allowed_error(cmd))));
    }
    // The name must begin with "plugin:". For "plugin:dialog|open" the rest is "dialog|open", the
    // bar is at 6, and the two parts are "dialog" and "open". These views point into
    // invocation.cmd, which has to stay unchanged while they are used.
    const std::string_view rest = std::string_view(cmd).substr(kPluginCommandPrefix.size());
    const auto bar = rest.find('|');
    // Without a bar, substr takes the whole rest as the plug-in's name. An unknown plug-in is
    // therefore reported first, and the missing command after it.
    const auto plugin = rest.substr(0, bar);
    if (!plugin_exists(plugin)) {
        return respond(
            tl::unexpected(InvokeError("plugin " + std::string(plugin) + " not found", ErrorCode::NotFound)));
    }
    if (bar == std::string_view::npos) return respond(not_found(cmd));
    const auto command = rest.substr(bar + 1);
    // The handlers call find, contains and value with keys, which need an object. Arguments of
    // another kind, such as a list or null, are replaced by an empty object and then fail as
    // missing fields.
    const Json args = invocation.args.is_object() ? invocation.args : Json::object();
    // Another dialog command goes on to run_sync_command, which has no dialog branch and answers
    // "not found".
    if (plugin == "dialog" && (command == "open" || command == "save" || command == "message")) {
        // Answered once the user chose, through the moved responder.
        if (!invocation.respond) return;
        if (command == "message") return message_dialog_command(shell, command, args, std::move(invocation.respond));
        return file_dialog_command(shell, command, args, std::move(invocation.respond));
    }
    if (plugin == "updater") {
        // Answered from the blocking pool once the network work is done.
        if (!invocation.respond) return;
        // Takes every updater command, known or not, so the plug-in itself has to answer for names
        // it lacks.
        return updater::run_updater_command(shell, command, args, std::move(invocation.respond));
    }
    respond(run_sync_command(shell, cmd, plugin, command, args, invocation.window_label));
}

}  // namespace brimvale::shell
