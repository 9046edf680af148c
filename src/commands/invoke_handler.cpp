/*
 * Answers the commands the shell handles itself, from a fixed table of names, modes and function
 * pointers. `handle_invoke` looks the name up, then runs the body at once on the calling thread or
 * moves the invocation into a task on the runtime. A body that takes arguments reads them first
 * and answers a refusal for the first bad one. It then calls a shell service, the router or the
 * platform and answers through the invocation. Bodies that finish later keep a copy of
 * `inv.respond`, since the invocation goes away with its task.
 */
#include "commands/invoke_handler.hpp"

#include "errors/app_error.hpp"
#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "commands/engine_command.hpp"
#include "commands/shell_services.hpp"
#include "shell/window_focus.hpp"
#include "engine/clipboard_copy.hpp"
#include "shell/portal_global_shortcuts.hpp"
#include "hotkeys/key_capture.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "data/data_paths.hpp"
#include "engine/router/router.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_flags.hpp"
#include "text/utf8.hpp"
#include "platform/own_window.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <string_view>
#include <utility>

namespace brimvale::commands {
namespace {

using engine::router::RouterServices;
using shell::Invocation;

// What a command body may call: the router's own calls and the shell services.
struct Wiring {
    // Both are references and a `Wiring` is a temporary made for one call, so a callback that runs
    // later must not capture `w`; it copies the callable it needs, as `cmd_run_voice_command`
    // does.
    const RouterServices& router;
    const ShellServices& shell;
};

constexpr auto kCommandsTarget = "brimvale_lib::commands";
constexpr auto kWindowTarget = "brimvale_lib::platform::linux::window";
constexpr auto kMainWindow = "main";
constexpr auto kLicensesFile = "THIRD_PARTY_LICENSES.md";

// ---- answers ---------------------------------------------------------------

void answer(Invocation& inv, Json value) { inv.respond(std::move(value)); }
// `Internal` stands for failures of the work itself; argument refusals pass `InvalidArgument`,
// which keeps the two apart for the page.
void answer_text_error(Invocation& inv, std::string text, ErrorCode code = ErrorCode::Internal) {
    inv.respond(tl::unexpected(shell::InvokeError(std::move(text), code)));
}
void answer_error(Invocation& inv, const AppError& error) { inv.respond(tl::unexpected(shell::InvokeError(error))); }
void answer_result(Invocation& inv, AppResult<Json> result) {
    if (result) answer(inv, std::move(*result));
    else answer_error(inv, result.error());
}

// ---- argument extraction (the shell's own refusals) ------------------------

struct ArgError {
    std::string text;
};

// For a call of `insert_text` without its text this gives "invalid argument 'text' of command
// 'insert_text': missing required key".
std::string arg_error(const Invocation& inv, std::string_view key, std::string_view reason) {
    return fmt::format("invalid argument '{}' of command '{}': {}", key, inv.cmd, reason);
}

template <typename T>
using Arg = tl::expected<T, std::string>;

// Null means the arguments are no object or lack the key. A key that holds JSON null gives a valid
// pointer, so callers decide what null means. The pointer refers into `inv.args` and is good only
// while that lives.
const Json* find_arg(const Invocation& inv, std::string_view key) {
    if (!inv.args.is_object()) return nullptr;
    const auto it = inv.args.find(key);
    return it == inv.args.end() ? nullptr : &*it;
}

// Tests presence only: a null value passes here and is then refused by the typed readers, while
// `engine_command` takes `params` of whatever type.
Arg<const Json*> required(const Invocation& inv, std::string_view key) {
    const Json* value = find_arg(inv, key);
    if (value == nullptr) return tl::unexpected(arg_error(inv, key, "missing required key"));
    return value;
}

Arg<std::string> arg_string(const Invocation& inv, std::string_view key) {
    auto value = required(inv, key);
    if (!value) return tl::unexpected(value.error());
    if (!(*value)->is_string()) return tl::unexpected(arg_error(inv, key, "expected a string"));
    return (*value)->get<std::string>();
}

// Absent and null both give an empty optional, while "" is kept as a value; a value of another
// type is refused.
Arg<std::optional<std::string>> arg_optional_string(const Invocation& inv, std::string_view key) {
    const Json* value = find_arg(inv, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return tl::unexpected(arg_error(inv, key, "expected a string"));
    return std::optional<std::string>(value->get<std::string>());
}

// Strict about the type: 0, 1 and "true" are refused.
Arg<bool> arg_bool(const Invocation& inv, std::string_view key) {
    auto value = required(inv, key);
    if (!value) return tl::unexpected(value.error());
    if (!(*value)->is_boolean()) return tl::unexpected(arg_error(inv, key, "expected a boolean"));
    return (*value)->get<bool>();
}

Arg<std::int32_t> arg_i32(const Invocation& inv, std::string_view key) {
    auto value = required(inv, key);
    if (!value) return tl::unexpected(value.error());
    const Json& v = **value;
    // `is_number_integer` is true for unsigned values as well, and the parser stores non-negative
    // integers as unsigned, so both kinds are handled: -5 goes through the first branch, 5 through
    // the second. 2147483648 and 5.0 are refused.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(n);
        }
    } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(v.get<std::uint64_t>());
    }
    return tl::unexpected(arg_error(inv, key, "expected a 32-bit integer"));
}

// A window handle: a JSON integer in the signed 64-bit range.
std::optional<std::int64_t> as_handle(const Json& v) {
    if (v.is_number_unsigned()) {
        // Tested before the cast, which would turn 9223372036854775808 into a negative handle.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// 0 is accepted here; what it means is left to the command, and `get_window_title` answers an
// empty title for it.
Arg<std::int64_t> arg_handle(const Invocation& inv, std::string_view key) {
    auto value = required(inv, key);
    if (!value) return tl::unexpected(value.error());
    if (auto handle = as_handle(**value)) return *handle;
    return tl::unexpected(arg_error(inv, key, "expected a window handle (64-bit integer)"));
}

// Lets the page leave the handle out or send null; a value that is present but no 64-bit integer
// is refused rather than read as absent.
Arg<std::optional<std::int64_t>> arg_optional_handle(const Invocation& inv, std::string_view key) {
    const Json* value = find_arg(inv, key);
    if (value == nullptr || value->is_null()) return std::optional<std::int64_t>{};
    if (auto handle = as_handle(*value)) return std::optional<std::int64_t>(*handle);
    return tl::unexpected(arg_error(inv, key, "expected a window handle (64-bit integer)"));
}

Arg<std::vector<std::string>> arg_string_list(const Invocation& inv, std::string_view key) {
    auto value = required(inv, key);
    if (!value) return tl::unexpected(value.error());
    if (!(*value)->is_array()) return tl::unexpected(arg_error(inv, key, "expected a list of strings"));
    std::vector<std::string> list;
    // One wrong element refuses the whole list, so no part of it is acted on; an empty list is
    // accepted.
    for (const auto& element : **value) {
        if (!element.is_string()) return tl::unexpected(arg_error(inv, key, "expected a list of strings"));
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Unwraps an argument or answers its refusal and returns from the body.
#define TAKE_ARG(var, expr)                                                               \
    auto var##_arg = (expr);                                                              \
    if (!var##_arg) {                                                                     \
        answer_text_error(inv, std::move(var##_arg.error()), ErrorCode::InvalidArgument); \
        return;                                                                           \
    }                                                                                     \
    auto var = std::move(*var##_arg)

// ---- helpers ---------------------------------------------------------------

shell::Shell* current_shell() { return app::current_shell(); }

// Empty when there is no shell or the invocation names no window, so the window commands can treat
// a missing caller as nothing to do.
std::optional<std::uint64_t> calling_window_handle(const Invocation& inv) {
    auto* sh = current_shell();
    if (sh == nullptr || inv.window_label.empty()) return std::nullopt;
    return sh->native_window(inv.window_label);
}

// Runs `body` between the UI-thread watchdog markers.
template <typename Body>
void bracketed(const Wiring& w, const Invocation& inv, Body&& body) {
    // The markers enclose early returns too: `body` is a lambda, so a `return` in it comes back
    // here and the idle marker still follows. Commands read their arguments before calling this,
    // so a refusal sets no marker.
    w.shell.mark_ui_thread_busy(inv.cmd);
    body();
    w.shell.mark_ui_thread_idle();
}

// A Command error from a subsystem's error text, or null.
void answer_unit(Invocation& inv, const tl::expected<void, std::string>& outcome) {
    // Success without a value is answered as JSON null.
    if (outcome) answer(inv, nullptr);
    else answer_error(inv, AppError::command(outcome.error()));
}
void answer_unit(Invocation& inv, const AppResult<void>& outcome) {
    if (outcome) answer(inv, nullptr);
    else answer_error(inv, outcome.error());
}

// ---- asynchronous bodies ---------------------------------------------------

void cmd_engine_command(const Wiring& w, Invocation& inv) {
    TAKE_ARG(name, arg_string(inv, "command"));
    TAKE_ARG(params, required(inv, "params"));
    // `engine_command` takes the parameters by value, so the path rewriting done by its checks
    // leaves `inv.args` alone.
    engine_command(w.router, name, *params, [respond = inv.respond](AppResult<Json> result) {
        if (result) respond(std::move(*result));
        else respond(tl::unexpected(shell::InvokeError(result.error())));
    });
}

void cmd_exit_app(const Wiring& w, Invocation&) {
    w.shell.exit_now();  // never answers: the process ends
}

// The arguments are read in this order, so the answer names the first bad one. An absent `method`
// or `targetHwnd` goes on as an empty optional for the service to resolve.
void cmd_insert_text(const Wiring& w, Invocation& inv) {
    TAKE_ARG(text, arg_string(inv, "text"));
    TAKE_ARG(method, arg_optional_string(inv, "method"));
    TAKE_ARG(target, arg_optional_handle(inv, "targetHwnd"));
    const auto& insert = w.shell.insert_text;
    insert(text, method, target, [respond = inv.respond](AppResult<Json> r) {
        if (r) respond(std::move(*r));
        else respond(tl::unexpected(shell::InvokeError(r.error())));
    });
}

void cmd_start_process_monitor(const Wiring& w, Invocation& inv) {
    TAKE_ARG(programs, arg_string_list(inv, "targetProcesses"));
    const auto& start = w.shell.start_process_monitor;
    start(programs, [respond = inv.respond](AppResult<Json> r) {
        // The service's value is dropped: the page gets null on success.
        if (r) respond(Json(nullptr));
        else respond(tl::unexpected(shell::InvokeError(r.error())));
    });
}

void cmd_stop_process_monitor(const Wiring& w, Invocation& inv) {
    const auto& stop = w.shell.stop_process_monitor;
    stop();
    answer(inv, nullptr);
}

void cmd_improve_clipboard_text(const Wiring& w, Invocation& inv) {
    const auto& improve = w.shell.improve_clipboard_flow;
    // A false outcome is an ordinary answer here, not an error.
    improve([respond = inv.respond](bool ok) { respond(Json(ok)); });
}

void cmd_improve_last_transcript(const Wiring& w, Invocation& inv) {
    const auto text = w.router.get_last_transcript();
    // Without a transcript nothing is improved and the answer is false, the same as when the flow
    // itself reports false.
    if (!text) return answer(inv, false);
    const auto& improve = w.shell.improve_text_and_copy;
    improve(*text, [respond = inv.respond](bool ok) { respond(Json(ok)); });
}

void cmd_trigger_display_change_handler(const Wiring& w, Invocation& inv) {
    log::info(kCommandsTarget, "[DISPLAY] Display change event triggered from frontend");
    const auto& handle = w.shell.handle_display_change;
    handle([respond = inv.respond](AppResult<Json> r) {
        if (r) respond(std::move(*r));
        else respond(tl::unexpected(shell::InvokeError(r.error())));
    });
}

// ---- synchronous bodies ----------------------------------------------------

void cmd_is_portable(const Wiring&, Invocation& inv) { answer(inv, data_paths::is_portable()); }
void cmd_crashed_last_run(const Wiring&, Invocation& inv) { answer(inv, crashed_last_run().load()); }

void cmd_get_autostart(const Wiring& w, Invocation& inv) {
    bracketed(w, inv, [&] {
        const auto& query = w.shell.query_autostart;
        answer_result(inv, query());
    });
}

void cmd_set_autostart(const Wiring& w, Invocation& inv) {
    TAKE_ARG(enabled, arg_bool(inv, "enabled"));
    bracketed(w, inv, [&] {
        const auto& set = w.shell.set_autostart_enabled;
        answer_result(inv, set(enabled));
    });
}

void cmd_get_third_party_licenses(const Wiring& w, Invocation& inv) {
    bracketed(w, inv, [&] {
        const auto path = resolve_resource_path(kLicensesFile);
        // Binary mode keeps the file's bytes as they are, line ends included.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return answer_text_error(
                inv, fmt::format("Failed to read {} at {}: {}", kLicensesFile, path.string(), std::strerror(errno)));
        }
        std::ostringstream content;
        content << in.rdbuf();
        std::string text = std::move(content).str();
        // A JSON string has to be UTF-8, and by default the JSON library throws when it serialises
        // other bytes, so a badly encoded file is turned into an error answer here.
        if (!utf8::is_valid(text)) {
            return answer_text_error(
                inv, fmt::format("Failed to read {} at {}: {}", kLicensesFile, path.string(), utf8::kInvalidUtf8));
        }
        answer(inv, std::move(text));
    });
}

void cmd_open_licenses_window(const Wiring& w, Invocation& inv) {
    const auto& open = w.shell.open_licenses_window;
    open();
    answer(inv, nullptr);
}

void cmd_show_update_notification(const Wiring& w, Invocation& inv) {
    TAKE_ARG(title, arg_string(inv, "title"));
    TAKE_ARG(body, arg_string(inv, "body"));
    bracketed(w, inv, [&] {
        // A toast that cannot be shown fails the command, so the page learns that the user saw
        // nothing.
        auto shown = platform::current_platform().notifier->show({title, body});
        if (!shown) return answer_text_error(inv, fmt::format("Failed to show toast: {}", shown.error()));
        answer(inv, nullptr);
    });
}

// An action may wait for seconds (delays, repeats, chain pauses): it runs on
// the blocking pool, never on the UI thread, and answers when it is done.
void cmd_run_voice_command(const Wiring& w, Invocation& inv) {
    TAKE_ARG(id, arg_string(inv, "id"));
    const auto& run = w.shell.run_voice_command;
    // This body may return before the pool runs the task, so the task owns its own `run`, `id` and
    // `inv`. The lambda is mutable because answering needs a non-const `inv`. After the runtime
    // has shut down, `spawn_blocking` runs the task right here instead.
    runtime::spawn_blocking([run, id = std::move(id), inv = std::move(inv)]() mutable {
        const auto outcome = run(id);
        // There are two layers: an empty `outcome` means no command has this id, while the inner
        // result tells whether the action worked.
        if (!outcome) return answer_error(inv, AppError::command(fmt::format("Voice command '{}' not found", id)));
        answer_unit(inv, *outcome);
    });
}

void cmd_copy_last_transcript(const Wiring& w, Invocation& inv) {
    bracketed(w, inv, [&] {
        const auto text = w.router.get_last_transcript();
        // false tells the page that there was nothing to copy; the clipboard is then left as it
        // was.
        if (!text) return answer(inv, false);
        engine::copy_to_clipboard(*text);
        answer(inv, true);
    });
}

// A text the page hands over, such as the path of a folder no program opens.
void cmd_copy_to_clipboard(const Wiring&, Invocation& inv) {
    TAKE_ARG(text, arg_string(inv, "text"));
    engine::copy_to_clipboard(text);
    answer(inv, nullptr);
}

void cmd_start_key_capture(const Wiring& w, Invocation& inv) {
    // Success means only that the capture has started, not that a key was pressed.
    if (auto started = hotkeys::start_key_capture(w.shell.hotkeys, w.shell.events); !started) {
        return answer_error(inv, AppError::command(started.error()));
    }
    answer(inv, nullptr);
}

void cmd_cancel_key_capture(const Wiring& w, Invocation& inv) {
    hotkeys::cancel_key_capture(w.shell.hotkeys);
    answer(inv, nullptr);
}

void cmd_is_hotkeys_paused(const Wiring& w, Invocation& inv) { answer(inv, w.shell.hotkeys.hotkeys_paused()); }

void cmd_toggle_hotkeys_paused(const Wiring& w, Invocation& inv) {
    const bool paused = w.shell.hotkeys.toggle_hotkeys_paused();
    // Comes after the toggle, so that the indicators are refreshed from the new state.
    w.shell.refresh_indicators();
    answer(inv, paused);
}

// `Member` points to a member of `ShellServices` that takes the hotkey text. As a template
// argument it needs no capture, so each instance is a plain function that fits the command table.
template <auto Member>
void cmd_update_hotkey(const Wiring& w, Invocation& inv) {
    TAKE_ARG(hotkey, arg_string(inv, "hotkey"));
    const auto& set = w.shell.*Member;
    answer_unit(inv, set(hotkey));
}

// The recording hotkey; where the desktop's portal binds it, bound again
// with the new keys as its preferred trigger.
void cmd_update_recording_hotkey(const Wiring& w, Invocation& inv) {
    TAKE_ARG(hotkey, arg_string(inv, "hotkey"));
    // The hotkey is set first and the portal trigger is built from the word read back, so a
    // refused hotkey leaves the portal's binding alone. Without an installed portal only the
    // program's own hotkey changes.
    auto set = w.shell.hotkeys.set_recording_hotkey(hotkey);
    if (set) {
        if (auto* portal = shell::installed_portal_shortcuts()) {
            portal->set_dictation_trigger(
                shell::portal_trigger(hotkeys::unpack_hotkey(w.shell.hotkeys.recording_hotkey_word())));
        }
    }
    answer_unit(inv, set);
}

// The cancel hotkey; where the desktop's portal binds it (a combination
// with a modifier), bound again with the new keys.
void cmd_update_cancel_hotkey(const Wiring& w, Invocation& inv) {
    TAKE_ARG(hotkey, arg_string(inv, "hotkey"));
    auto set = w.shell.hotkeys.set_cancel_hotkey(hotkey);
    // Same order as for the recording hotkey: a refused text is answered with its error and does
    // not reach the portal.
    if (set) {
        if (auto* portal = shell::installed_portal_shortcuts()) {
            portal->set_cancel_trigger(
                shell::portal_cancel_trigger(hotkeys::unpack_hotkey(w.shell.hotkeys.cancel_hotkey_word())));
        }
    }
    answer_unit(inv, set);
}

// Opens the desktop's own configuration of the portal's shortcuts.
void cmd_configure_desktop_shortcuts(const Wiring&, Invocation& inv) {
    auto* portal = shell::installed_portal_shortcuts();
    // No portal is an error here, unlike in the two commands above, because there is nothing to
    // open.
    if (!portal) {
        answer_unit(inv, tl::expected<void, std::string>(
                             tl::unexpected(std::string("the hotkey does not go through the desktop's portal"))));
        return;
    }
    answer_unit(inv, portal->configure());
}

void cmd_show_floating_bar(const Wiring&, Invocation& inv) {
    // Without a shell or a main window nothing is shown, yet the answer is still null.
    if (auto* sh = current_shell(); sh != nullptr && sh->has_window(kMainWindow)) shell::show_and_focus_window(*sh, kMainWindow);
    answer(inv, nullptr);
}

void cmd_hide_floating_bar(const Wiring&, Invocation& inv) {
    if (auto* sh = current_shell(); sh != nullptr && sh->has_window(kMainWindow)) {
        // A missing window counts as hidden; only a hide that fails is answered as an error.
        if (auto hidden = sh->hide_window(kMainWindow); !hidden) return answer_error(inv, AppError::shell(hidden.error()));
    }
    answer(inv, nullptr);
}

void cmd_is_floating_bar_visible(const Wiring&, Invocation& inv) {
    auto* sh = current_shell();
    if (sh == nullptr || !sh->has_window(kMainWindow)) return answer(inv, false);
    const auto visible = sh->is_window_visible(kMainWindow);
    // A failed visibility query reads as hidden.
    answer(inv, visible.value_or(false));
}

void cmd_focus_window_by_label(const Wiring&, Invocation& inv) {
    TAKE_ARG(label, arg_string(inv, "label"));
    auto* sh = current_shell();
    // A label that names no window is an error here, where the floating-bar commands carry on
    // without one.
    if (sh == nullptr || !sh->has_window(label)) {
        return answer_error(inv, AppError::command(fmt::format("Window '{}' not found", label)));
    }
    shell::show_and_focus_window(*sh, label);
    answer(inv, nullptr);
}

void cmd_configure_window_transparency(const Wiring&, Invocation& inv) {
    TAKE_ARG(label, arg_string(inv, "label"));
    auto* sh = current_shell();
    if (sh == nullptr || !sh->has_window(label)) {
        return answer_error(inv, AppError::command(fmt::format("Window '{}' not found", label)));
    }
    // X11 compositors have no system backdrop to switch off: the window's
    // RGBA visual already makes it transparent.
    log::debug(kWindowTarget, "system backdrop: nothing to disable on X11 for '{}'", label);
    answer(inv, nullptr);
}

// The window that sent a painting report, with its page's width in CSS
// pixels and its zoom; nullopt once the error is answered.
struct CallingWindow {
    shell::Shell* shell;
    int page_width;
    double zoom;
};

std::optional<CallingWindow> calling_window(Invocation& inv) {
    auto* sh = current_shell();
    if (sh == nullptr || inv.window_label.empty() || !sh->has_window(inv.window_label)) {
        answer_error(inv, AppError::command(fmt::format("Window '{}' not found", inv.window_label)));
        return std::nullopt;
    }
    const auto window = sh->window_snapshot(inv.window_label);
    if (!window) {
        answer_text_error(inv, window.error());
        return std::nullopt;
    }
    // A scale of 0 or less is read as 1, which keeps the division valid. An inner width of 600 at
    // a scale of 1.5 gives a page width of 400; 1001 at 2 gives 500.5, rounded to 501.
    const double scale = window->scale_factor > 0 ? window->scale_factor : 1.0;
    return CallingWindow{sh, static_cast<int>(std::lround(window->inner_size.width / scale)), window->zoom};
}

// The calling window's painted boxes {boxes, viewportWidth, shown?}: where the
// desktop shows no transparency the shell cuts the window to them.
void cmd_set_window_painted_region(const Wiring&, Invocation& inv) {
    const auto window = calling_window(inv);
    if (!window) return;
    auto* sh = window->shell;
    const auto boxes = shell::painted_boxes(inv.args, window->page_width, window->zoom);
    // The parse error carries the key and the reason, so its answer reads like that of other bad
    // arguments.
    if (!boxes) {
        return answer_text_error(inv, arg_error(inv, boxes.error().key, boxes.error().reason),
                                 ErrorCode::InvalidArgument);
    }
    // Both parts are parsed before `set_window_shape` is called, so a bad report leaves the
    // window's shape as it was.
    const auto shown = shell::shown_width(inv.args, window->zoom);
    if (!shown) {
        return answer_text_error(inv, arg_error(inv, shown.error().key, shown.error().reason),
                                 ErrorCode::InvalidArgument);
    }
    answer_unit(inv, sh->set_window_shape(inv.window_label, *boxes, *shown));
}

// The calling window's idle mic glow {face, rings, running, viewportWidth}
// (bar_glow.hpp): answers whether the shell draws it.
void cmd_set_bar_glow(const Wiring&, Invocation& inv) {
    const auto window = calling_window(inv);
    if (!window) return;
    auto* sh = window->shell;
    const auto glow = shell::bar_glow_report(inv.args, window->page_width, window->zoom);
    if (!glow) {
        return answer_text_error(inv, arg_error(inv, glow.error().key, glow.error().reason), ErrorCode::InvalidArgument);
    }
    const auto drawn = sh->set_bar_glow(inv.window_label, *glow);
    // A `false` inside `drawn` is still an ordinary answer; only a failed call becomes an error.
    if (!drawn) return answer_error(inv, AppError::command(drawn.error()));
    answer(inv, *drawn);
}

void cmd_set_window_topmost(const Wiring& w, Invocation& inv) {
    TAKE_ARG(enabled, arg_bool(inv, "enabled"));
    // Without a native window there is nothing to set, so the command succeeds without reaching
    // the service. The handle serves only as that test: the service gets the label.
    if (!calling_window_handle(inv)) return answer(inv, nullptr);
    const auto& set = w.shell.set_window_topmost;
    answer_unit(inv, set(inv.window_label, enabled));
}

void cmd_set_window_no_activate(const Wiring& w, Invocation& inv) {
    TAKE_ARG(enabled, arg_bool(inv, "enabled"));
    // Same rule as for topmost: no native window, no call, null as the answer.
    if (!calling_window_handle(inv)) return answer(inv, nullptr);
    const auto& set = w.shell.set_no_activate_style;
    answer_unit(inv, set(inv.window_label, enabled));
}

void cmd_force_window_redraw(const Wiring&, Invocation& inv) {
    // X11 repaints a WebKit window on its own; the request only needs noting.
    if (calling_window_handle(inv)) log::debug(kWindowTarget, "Forced window redraw");
    answer(inv, nullptr);
}

void cmd_set_foreground_window(const Wiring&, Invocation& inv) {
    if (const auto handle = calling_window_handle(inv)) {
        // A focus request that fails is only logged; the page gets null either way.
        if (auto focused = platform::current_platform().windows->focus(*handle); !focused) {
            log::debug(kWindowTarget, "set_foreground_window: {}", focused.error());
        }
    }
    answer(inv, nullptr);
}

void cmd_is_fullscreen_on_same_monitor(const Wiring& w, Invocation& inv) {
    const auto& check = w.shell.is_fullscreen_on_same_monitor;
    // No native window means false, without asking the service.
    if (!calling_window_handle(inv)) return answer(inv, false);
    answer(inv, check(inv.window_label));
}

void cmd_get_window_title(const Wiring&, Invocation& inv) {
    TAKE_ARG(hwnd, arg_handle(inv, "hwnd"));
    // Handle 0 names no window, so the platform is not asked; a failed lookup also gives an empty
    // title rather than an error.
    if (hwnd == 0) return answer(inv, "");
    auto info = platform::current_platform().windows->window_info(static_cast<platform::WindowId>(hwnd));
    answer(inv, info ? info->title : std::string());
}

void cmd_get_cursor_monitor_center(const Wiring& w, Invocation& inv) {
    TAKE_ARG(bar_width, arg_i32(inv, "barWidth"));
    TAKE_ARG(bar_height, arg_i32(inv, "barHeight"));
    const auto& services = w.shell;
    const auto cursor = services.cursor_position();
    if (!cursor) return answer_error(inv, AppError::command(fmt::format("GetCursorPos failed: {}", cursor.error())));
    const auto monitors = services.monitor_work_areas();
    // The condition keeps a failed listing from being dereferenced; a failed listing and a list
    // without a nearest monitor then share one error answer.
    const auto monitor = monitors ? monitor_nearest(*monitors, *cursor) : std::nullopt;
    if (!monitor) return answer_error(inv, AppError::command("GetMonitorInfoW failed"));
    answer(inv, work_area_bottom_center(*monitor, bar_width, bar_height));
}

void cmd_get_monitors_work_area(const Wiring& w, Invocation& inv) {
    const auto& areas = w.shell.monitor_work_areas;
    const auto monitors = areas();
    if (!monitors) return answer_error(inv, AppError::command("EnumDisplayMonitors failed"));
    // Starts as an array so that an empty monitor list is answered as [] and not as null.
    Json list = Json::array();
    for (const auto& m : *monitors) {
        // Position and size describe the whole monitor, while `workArea` is given by its four
        // edges rather than by a size.
        list.push_back({{"position", {{"x", m.x}, {"y", m.y}}},
                        {"size", {{"width", m.width}, {"height", m.height}}},
                        {"workArea", {{"left", m.work_left}, {"top", m.work_top}, {"right", m.work_right},
                                      {"bottom", m.work_bottom}}},
                        {"isPrimary", m.is_primary}});
    }
    answer(inv, std::move(list));
}

// The last target after following the focus as it is now.
std::optional<std::int64_t> follow_foreground_now(const Wiring& w) {
    return w.shell.hotkeys.follow_foreground(*platform::current_platform().windows,
                                             static_cast<std::int64_t>(own_main_hwnd().load()));
}

void cmd_track_foreground_window(const Wiring& w, Invocation& inv) {
    (void)follow_foreground_now(w);
    answer(inv, nullptr);
}

// Asked when the interface starts a dictation (the bar's button, the
// command line's toggle): the focus is read now, so a window the user left
// for one this program cannot see is not the target.
void cmd_get_target_window_hwnd(const Wiring& w, Invocation& inv) { answer(inv, follow_foreground_now(w).value_or(0)); }

void cmd_capture_foreground_window(const Wiring& w, Invocation& inv) {
    // Reads the remembered target without following the focus first, unlike
    // `get_target_window_hwnd`; no target is null here and 0 there.
    const auto hwnd = w.shell.hotkeys.last_target_hwnd();
    answer(inv, hwnd ? Json(*hwnd) : Json(nullptr));
}

// ---- the table -------------------------------------------------------------

enum class Mode { Sync, Async };

// String views and plain function pointers let the table be constexpr; a body can therefore be no
// capturing lambda and gets its services through `Wiring`.
struct Command {
    std::string_view name;
    Mode mode;
    void (*body)(const Wiring&, Invocation&);
};

// Sync bodies run on the thread that calls `handle_invoke` and hold it up until they return, so
// work that waits belongs under Async. Names must be unique, as the lookup stops at the first
// match.
constexpr std::array kCommands = {
    Command{"engine_command", Mode::Async, cmd_engine_command},
    Command{"exit_app", Mode::Async, cmd_exit_app},
    Command{"run_voice_command", Mode::Async, cmd_run_voice_command},
    Command{"insert_text", Mode::Async, cmd_insert_text},
    Command{"start_process_monitor", Mode::Async, cmd_start_process_monitor},
    Command{"stop_process_monitor", Mode::Async, cmd_stop_process_monitor},
    Command{"improve_clipboard_text", Mode::Async, cmd_improve_clipboard_text},
    Command{"improve_last_transcript", Mode::Async, cmd_improve_last_transcript},
    Command{"trigger_display_change_handler", Mode::Async, cmd_trigger_display_change_handler},
    Command{"is_portable", Mode::Sync, cmd_is_portable},
    Command{"crashed_last_run", Mode::Sync, cmd_crashed_last_run},
    Command{"get_autostart", Mode::Sync, cmd_get_autostart},
    Command{"set_autostart", Mode::Sync, cmd_set_autostart},
    Command{"get_third_party_licenses", Mode::Sync, cmd_get_third_party_licenses},
    Command{"open_licenses_window", Mode::Sync, cmd_open_licenses_window},
    Command{"show_update_notification", Mode::Sync, cmd_show_update_notification},
    Command{"copy_last_transcript", Mode::Sync, cmd_copy_last_transcript},
    Command{"copy_to_clipboard", Mode::Sync, cmd_copy_to_clipboard},
    Command{"start_key_capture", Mode::Sync, cmd_start_key_capture},
    Command{"cancel_key_capture", Mode::Sync, cmd_cancel_key_capture},
    Command{"is_hotkeys_paused", Mode::Sync, cmd_is_hotkeys_paused},
    Command{"toggle_hotkeys_paused", Mode::Sync, cmd_toggle_hotkeys_paused},
    Command{"update_recording_hotkey", Mode::Sync, cmd_update_recording_hotkey},
    Command{"update_cancel_hotkey", Mode::Sync, cmd_update_cancel_hotkey},
    Command{"update_repeat_hotkey", Mode::Sync, cmd_update_hotkey<&ShellServices::register_repeat_hotkey>},
    Command{"configure_desktop_shortcuts", Mode::Sync, cmd_configure_desktop_shortcuts},
    Command{"show_floating_bar", Mode::Sync, cmd_show_floating_bar},
    Command{"hide_floating_bar", Mode::Sync, cmd_hide_floating_bar},
    Command{"is_floating_bar_visible", Mode::Sync, cmd_is_floating_bar_visible},
    Command{"focus_window_by_label", Mode::Sync, cmd_focus_window_by_label},
    Command{"configure_window_transparency", Mode::Sync, cmd_configure_window_transparency},
    Command{"set_window_painted_region", Mode::Sync, cmd_set_window_painted_region},
    Command{"set_bar_glow", Mode::Sync, cmd_set_bar_glow},
    Command{"set_window_topmost", Mode::Sync, cmd_set_window_topmost},
    Command{"set_window_no_activate", Mode::Sync, cmd_set_window_no_activate},
    Command{"force_window_redraw", Mode::Sync, cmd_force_window_redraw},
    Command{"set_foreground_window", Mode::Sync, cmd_set_foreground_window},
    Command{"is_fullscreen_on_same_monitor", Mode::Sync, cmd_is_fullscreen_on_same_monitor},
    Command{"get_window_title", Mode::Sync, cmd_get_window_title},
    Command{"get_cursor_monitor_center", Mode::Sync, cmd_get_cursor_monitor_center},
    Command{"get_monitors_work_area", Mode::Sync, cmd_get_monitors_work_area},
    Command{"track_foreground_window", Mode::Sync, cmd_track_foreground_window},
    Command{"get_target_window_hwnd", Mode::Sync, cmd_get_target_window_hwnd},
    Command{"capture_foreground_window", Mode::Sync, cmd_capture_foreground_window},
};
// Adding or removing a row stops the build until `kShellCommandCount` is changed with it.
static_assert(kCommands.size() == kShellCommandCount);

// The match is exact and case-sensitive. The pointer goes into the constexpr table, so it stays
// valid for the whole run.
const Command* find_command(std::string_view name) {
    for (const auto& command : kCommands) {
        // string_view equality compares the length first, then the bytes.
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

// false means that the name is not in the table: the invocation is then untouched and unanswered,
// and the caller may pass it on. true means only that the command was taken, since an Async body
// may answer later.
bool handle_invoke(const RouterServices& router, const ShellServices& shell, shell::Invocation& invocation) {
    const Command* command = find_command(invocation.cmd);
    if (command == nullptr) return false;
    if (command->mode == Mode::Sync) {
        command->body(Wiring{router, shell}, invocation);
        return true;
    }
    // The invocation is moved into the task, so the caller's object must not be relied on
    // afterwards. `router` and `shell` are captured by reference and have to outlive the task.
    // Once the runtime has stopped, `spawn` runs the task on this thread before returning.
    runtime::spawn([&router, &shell, body = command->body, inv = std::move(invocation)]() mutable {
        body(Wiring{router, shell}, inv);
    });
    return true;
}

}  // namespace brimvale::commands
