/*
 * Answers the pages' window and webview commands: checks the JSON arguments, calls the Shell and
 * turns its result into JSON or an error. run_window_plugin picks window_command or
 * webview_command by plugin name. Commands that need no existing window are answered first; the
 * others resolve a label, take a snapshot of that window and then read it or act on it. An error
 * with an empty message travels up as the mark for an unknown command and becomes nullopt at the
 * end. Nothing is kept between calls except constant lookup tables.
 */
#include "shell/window_plugin.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace brimvale::shell {
namespace {

using Answer = InvokeResult;

// Pairs the shared argument text with the InvalidArgument code, so that the argument checks below
// all fail in one form.
InvokeError invalid_arg(std::string_view name, std::string_view command, std::string_view expected) {
    return {plugin_argument_error(name, command, expected), ErrorCode::InvalidArgument};
}

// The window a call is about: `label` when given, else the caller.
tl::expected<std::string, InvokeError> target_label(const Json& args, std::string_view command,
                                                    const std::string& caller) {
    // find gives end() when args is not an object, so a call without arguments also falls back to
    // the caller.
    const auto it = args.find("label");
    if (it == args.end() || it->is_null()) return caller;
    // The type test has to come first, since get_ref throws on a value that is not a string. An
    // empty label is refused and does not stand for the caller.
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        return tl::unexpected(invalid_arg("label", command, "a window label"));
    }
    return it->get<std::string>();
}

// There is no default and no conversion: a missing value, null, 1 or "true" is an error, so a
// malformed call cannot switch a flag by accident.
tl::expected<bool, InvokeError> bool_value(const Json& args, std::string_view command) {
    const auto it = args.find("value");
    if (it == args.end() || !it->is_boolean()) return tl::unexpected(invalid_arg("value", command, "a boolean"));
    return it->get<bool>();
}

// The unit may stand beside the value or inside it, and either place is enough. A missing unit, or
// any other text, means logical pixels.
bool physical_unit(const Json& args, const Json& value) {
    const auto says_physical = [](const Json& j) {
        if (!j.is_object()) return false;
        const auto unit = j.find("unit");
        if (unit == j.end() || !unit->is_string()) return false;
        std::string text = unit->get<std::string>();
        // The comparison ignores case, so "Physical" matches too. The cast to unsigned char is
        // needed because tolower is undefined for negative char values.
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text == "physical";
    };
    return says_physical(args) || says_physical(value);
}

// A number member of `value`, finite.
std::optional<double> number_member(const Json& value, const char* name) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    const double number = it->get<double>();
    // Infinity and NaN count as missing, which keeps them out of the divisions and comparisons the
    // callers make.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// `value` as a logical size; physical sizes are divided by the window's scale.
tl::expected<LogicalSize, InvokeError> size_value(const Json& args, std::string_view command, double scale) {
    const auto it = args.find("value");
    // The conditional yields a temporary Json that the reference keeps alive to the end of the
    // function. A missing value becomes null, which number_member reports as having no members.
    const Json& value = it == args.end() ? Json() : *it;
    const auto width = number_member(value, "width");
    const auto height = number_member(value, "height");
    // Zero is accepted. The tests for presence come first because the optionals are dereferenced
    // right after them.
    if (!width || !height || *width < 0 || *height < 0) {
        return tl::unexpected(invalid_arg("value", command, "{width, height} of numbers not below 0"));
    }
    // At scale 1.5 a physical width of 300 becomes 200 logical; without a physical unit the
    // divisor is 1 and 300 stays 300.
    const double divisor = physical_unit(args, value) ? scale : 1.0;
    return LogicalSize{*width / divisor, *height / divisor};
}

// Works as size_value does but lets negative numbers through, since a monitor left of or above the
// desktop's origin has negative coordinates.
tl::expected<LogicalPosition, InvokeError> position_value(const Json& args, std::string_view command, double scale) {
    const auto it = args.find("value");
    const Json& value = it == args.end() ? Json() : *it;
    const auto x = number_member(value, "x");
    const auto y = number_member(value, "y");
    if (!x || !y) return tl::unexpected(invalid_arg("value", command, "{x, y} of numbers"));
    const double divisor = physical_unit(args, value) ? scale : 1.0;
    return LogicalPosition{*x / divisor, *y / divisor};
}

// These member names are what the pages read, both in direct answers and inside monitor_json, so
// renaming one changes several commands at once.
Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

// Turns a Shell call that returns no value into an answer: null on success, otherwise the Shell's
// own error text.
Answer unit_answer(const tl::expected<void, std::string>& done) {
    if (!done) return tl::unexpected(done.error());
    return Json(nullptr);
}

// The left and top edges belong to the monitor, the right and bottom ones do not. With monitors at
// x 0 and x 1920, both 1920 wide, the point 1920 lies only on the second, so neighbours never both
// claim a point.
bool holds(const MonitorInfo& m, double x, double y) {
    return x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width &&
           y < m.position.y + m.size.height;
}

// The first monitor in the Shell's order wins where several overlap, as mirrored ones do. A point
// on none of them gives null, which is an answer and not an error.
Json monitor_at(const Shell& shell, double x, double y) {
    for (const auto& monitor : shell.monitors()) {
        if (holds(monitor, x, y)) return monitor_json(monitor);
    }
    return nullptr;
}

// The window's state through one query; the commands answering from it.
const std::map<std::string_view, std::function<Json(const WindowSnapshot&)>, std::less<>>& snapshot_queries() {
    // Built once, on first use. The string_view keys are sound because they refer to literals,
    // which live as long as the program; a key made from a temporary string would dangle. An entry
    // added here is at once a known command, since window_command looks names up in this table.
    static const std::map<std::string_view, std::function<Json(const WindowSnapshot&)>, std::less<>> queries = {
        {"inner_position", [](const WindowSnapshot& w) { return position_json(w.inner_position); }},
        {"outer_position", [](const WindowSnapshot& w) { return position_json(w.outer_position); }},
        {"inner_size", [](const WindowSnapshot& w) { return size_json(w.inner_size); }},
        {"outer_size", [](const WindowSnapshot& w) { return size_json(w.outer_size); }},
        {"scale_factor", [](const WindowSnapshot& w) { return Json(w.scale_factor); }},
        {"title", [](const WindowSnapshot& w) { return Json(w.title); }},
        {"is_visible", [](const WindowSnapshot& w) { return Json(w.visible); }},
        {"is_focused", [](const WindowSnapshot& w) { return Json(w.focused); }},
        {"is_maximized", [](const WindowSnapshot& w) { return Json(w.maximized); }},
        {"is_minimized", [](const WindowSnapshot& w) { return Json(w.minimized); }},
        {"is_decorated", [](const WindowSnapshot& w) { return Json(w.decorated); }},
        {"is_resizable", [](const WindowSnapshot& w) { return Json(w.resizable); }},
        {"is_always_on_top", [](const WindowSnapshot& w) { return Json(w.always_on_top); }},
        // The shell offers no way to change these: always so.
        {"is_fullscreen", [](const WindowSnapshot&) { return Json(false); }},
        {"is_closable", [](const WindowSnapshot&) { return Json(true); }},
        {"is_maximizable", [](const WindowSnapshot& w) { return Json(w.resizable); }},
        {"is_minimizable", [](const WindowSnapshot&) { return Json(true); }},
        {"is_enabled", [](const WindowSnapshot&) { return Json(true); }},
        // The page follows the system scheme itself; the shell sets none.
        {"theme", [](const WindowSnapshot&) { return Json(nullptr); }},
    };
    return queries;
}

// Setters taking `value`: true/false.
const std::map<std::string_view, WindowFlag, std::less<>>& flag_setters() {
    // Maximized and Minimized are left to state_switches, whose commands carry the state in their
    // name; NoActivate has no command in either table.
    static const std::map<std::string_view, WindowFlag, std::less<>> setters = {
        {"set_always_on_top", WindowFlag::AlwaysOnTop},
        {"set_always_on_bottom", WindowFlag::AlwaysOnBottom},
        {"set_decorations", WindowFlag::Decorations},
        {"set_resizable", WindowFlag::Resizable},
        {"set_skip_taskbar", WindowFlag::SkipTaskbar},
        {"set_ignore_cursor_events", WindowFlag::IgnoreCursorEvents},
    };
    return setters;
}

// Calls without a value that switch a state.
const std::map<std::string_view, std::pair<WindowFlag, bool>, std::less<>>& state_switches() {
    // Each name maps to the flag and the state it is set to, so these commands need no value
    // argument and ignore one that is given.
    static const std::map<std::string_view, std::pair<WindowFlag, bool>, std::less<>> switches = {
        {"maximize", {WindowFlag::Maximized, true}},   {"unmaximize", {WindowFlag::Maximized, false}},
        {"minimize", {WindowFlag::Minimized, true}},   {"unminimize", {WindowFlag::Minimized, false}},
    };
    return switches;
}

// Starting from Json::array() matters: with no windows the page gets an empty list, where a
// default Json would be null.
Answer all_windows(const Shell& shell) {
    Json labels = Json::array();
    for (const auto& label : shell.window_labels()) labels.push_back(label);
    return labels;
}

// Expects one of the three names window_command sends here; anything that is not one of the first
// two is handled as monitor_from_point.
Answer monitors_answer(const Shell& shell, std::string_view command, const Json& args) {
    const auto monitors = shell.monitors();
    if (command == "available_monitors") {
        Json list = Json::array();
        for (const auto& monitor : monitors) list.push_back(monitor_json(monitor));
        return list;
    }
    if (command == "primary_monitor") {
        for (const auto& monitor : monitors) {
            if (monitor.primary) return monitor_json(monitor);
        }
        // With no monitor marked as primary the first one stands in, and null is the answer only
        // when there are no monitors.
        return monitors.empty() ? Json(nullptr) : monitor_json(monitors.front());
    }
    // monitor_from_point {x, y}, physical.
    const auto x = number_member(args, "x");
    const auto y = number_member(args, "y");
    if (!x || !y) return tl::unexpected(invalid_arg("x", command, "numbers x and y"));
    return monitor_at(shell, *x, *y);
}

// The order is part of the contract: desktop-wide commands, then the test for unknown names, then
// the label and snapshot, then the command itself. From the snapshot on, the window is known to
// have existed when it was asked for.
Answer window_command(Shell& shell, std::string_view command, const Json& args, const std::string& caller) {
    if (command == "get_all_windows") return all_windows(shell);
    if (command == "available_monitors" || command == "primary_monitor" || command == "monitor_from_point") {
        return monitors_answer(shell, command, args);
    }
    if (command == "cursor_position") {
        // The position is for the whole desktop, so a label in the arguments is not looked at.
        const auto cursor = shell.cursor_position();
        if (!cursor) return tl::unexpected(cursor.error());
        return position_json(*cursor);
    }

    // The other window commands this shell has; each acts on one window.
    static constexpr std::array<std::string_view, 14> kOtherWindowCommands = {
        "current_monitor", "internal_toggle_maximize", "set_size", "set_min_size", "set_max_size", "set_position",
        "set_title", "center", "show", "hide", "set_focus", "start_dragging", "close", "destroy"};
    // Unknown names have to leave before the label is read; otherwise one sent with a bad label
    // would be reported as a bad argument and not as an unknown command. A new command needs both
    // a branch below and an entry in a table or in kOtherWindowCommands, or it stops here.
    if (!snapshot_queries().contains(command) && !flag_setters().contains(command) &&
        !state_switches().contains(command) &&
        std::find(kOtherWindowCommands.begin(), kOtherWindowCommands.end(), command) == kOtherWindowCommands.end()) {
        return tl::unexpected(std::string());
    }

    const auto label = target_label(args, command, caller);
    if (!label) return tl::unexpected(label.error());
    // One snapshot serves the whole call: it proves the label names a window and supplies the
    // state, scale and geometry used below.
    const auto window = shell.window_snapshot(*label);
    if (!window) return tl::unexpected(window.error());

    if (command == "current_monitor") {
        // The window's centre decides. A window at x 1800 and 400 wide has its centre at 2000, so
        // it counts as on a monitor starting at 1920 although its left edge is on the one before.
        // Dividing by 2.0 keeps the half pixel of odd sizes.
        const double cx = window->outer_position.x + window->outer_size.width / 2.0;
        const double cy = window->outer_position.y + window->outer_size.height / 2.0;
        return monitor_at(shell, cx, cy);
    }
    if (const auto query = snapshot_queries().find(command); query != snapshot_queries().end()) {
        return query->second(*window);
    }
    if (const auto setter = flag_setters().find(command); setter != flag_setters().end()) {
        const auto on = bool_value(args, command);
        if (!on) return tl::unexpected(on.error());
        return unit_answer(shell.set_window_flag(*label, setter->second, *on));
    }
    if (const auto change = state_switches().find(command); change != state_switches().end()) {
        return unit_answer(shell.set_window_flag(*label, change->second.first, change->second.second));
    }
    if (command == "internal_toggle_maximize") {
        // A window that cannot be resized is left alone and the call still succeeds, in line with
        // is_maximizable, which answers from the same field.
        if (!window->resizable) return Json(nullptr);
        // The new state is the opposite of the one in the snapshot taken above.
        return unit_answer(shell.set_window_flag(*label, WindowFlag::Maximized, !window->maximized));
    }
    if (command == "set_size" || command == "set_min_size" || command == "set_max_size") {
        const auto bound = command == "set_size"       ? SizeBound::Inner
                           : command == "set_min_size" ? SizeBound::Minimum
                                                       : SizeBound::Maximum;
        const auto value = args.find("value");
        // For a minimum or maximum, a missing or null value is passed on as no size at all.
        // set_size has no such meaning and goes on to size_value, which refuses it.
        if (bound != SizeBound::Inner && (value == args.end() || value->is_null())) {
            return unit_answer(shell.set_window_size(*label, bound, std::nullopt));
        }
        // The Shell takes logical sizes, so a physical one is converted with this window's own
        // scale.
        const auto size = size_value(args, command, window->scale_factor);
        if (!size) return tl::unexpected(size.error());
        return unit_answer(shell.set_window_size(*label, bound, *size));
    }
    if (command == "set_position") {
        const auto position = position_value(args, command, window->scale_factor);
        if (!position) return tl::unexpected(position.error());
        return unit_answer(shell.set_window_position(*label, *position));
    }
    if (command == "set_title") {
        const auto title = args.find("value");
        if (title == args.end() || !title->is_string()) return tl::unexpected(invalid_arg("value", command, "a text"));
        return unit_answer(shell.set_window_title(*label, title->get<std::string>()));
    }
    if (command == "center") return unit_answer(shell.center_window(*label));
    if (command == "show") return unit_answer(shell.show_window(*label));
    if (command == "hide") return unit_answer(shell.hide_window(*label));
    if (command == "set_focus") return unit_answer(shell.focus_window(*label));
    if (command == "start_dragging") return unit_answer(shell.start_window_drag(*label));
    // Both names take the same path, and the page gets null as soon as the call returns.
    if (command == "close" || command == "destroy") {
        shell.close_window(*label);
        return Json(nullptr);
    }
    return tl::unexpected(std::string());  // no such command
}

// create_webview_window's options: 13 names with their types.
tl::expected<page_context::WindowConfig, InvokeError> creation_options(const Json& args) {
    constexpr std::string_view kCommand = "create_webview_window";
    // Options may come nested under "options" or directly in args. contains must be tested first,
    // because operator[] on a const Json requires the key to exist. Both branches are existing
    // values, so the reference binds without a copy.
    const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    page_context::WindowConfig config;
    const auto label = options.find("label");
    // Unlike target_label there is no fallback to the caller: a new window has to be named.
    if (label == options.end() || !label->is_string() || label->get_ref<const std::string&>().empty()) {
        return tl::unexpected(invalid_arg("label", kCommand, "a window label"));
    }
    config.label = label->get<std::string>();
    // Set before the loop so that it stays when url is missing or null.
    config.url = "index.html";
    // Each pair joins an option name to the config field it fills. In this loop and the ones
    // below, a missing or null option leaves the field at the value it had, and the first wrong
    // type ends the whole call.
    for (const auto& [name, target] : {std::pair{"url", &config.url}, std::pair{"title", &config.title}}) {
        const auto it = options.find(name);
        if (it == options.end() || it->is_null()) continue;
        if (!it->is_string()) return tl::unexpected(invalid_arg(name, kCommand, "a string"));
        *target = it->get<std::string>();
    }
    // Done after the loop so that a full URL and a plain page name end up in the same relative
    // form.
    config.url = interface_page_url(config.url);
    for (const auto& [name, target] :
         {std::pair{"width", &config.width}, std::pair{"height", &config.height},
          std::pair{"minWidth", &config.min_width}, std::pair{"minHeight", &config.min_height}}) {
        const auto it = options.find(name);
        if (it == options.end() || it->is_null()) continue;
        // The type test guards the get calls after it. Accepted numbers are rounded to the nearest
        // integer, halves away from zero, so 300.5 becomes 301.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
            return tl::unexpected(invalid_arg(name, kCommand, "a number not below 0"));
        }
        *target = static_cast<int>(std::lround(it->get<double>()));
    }
    for (const auto& [name, target] : {std::pair{"x", &config.x}, std::pair{"y", &config.y}}) {
        const auto it = options.find(name);
        if (it == options.end() || it->is_null()) continue;
        // Negative values pass here, as they do in position_value.
        if (!it->is_number() || !std::isfinite(it->get<double>())) {
            return tl::unexpected(invalid_arg(name, kCommand, "a number"));
        }
        *target = static_cast<int>(std::lround(it->get<double>()));
    }
    // A position needs both coordinates, and the error names the missing one: x alone reports y.
    // The test is on presence, so an x of 0 counts as given.
    if (config.x.has_value() != config.y.has_value()) {
        return tl::unexpected(invalid_arg(config.x ? "y" : "x", kCommand, "both x and y, or neither"));
    }
    for (const auto& [name, target] :
         {std::pair{"resizable", &config.resizable}, std::pair{"center", &config.center},
          std::pair{"decorations", &config.decorations}, std::pair{"transparent", &config.transparent},
          std::pair{"alwaysOnTop", &config.always_on_top}, std::pair{"skipTaskbar", &config.skip_taskbar},
          std::pair{"visible", &config.visible}, std::pair{"focus", &config.focus},
          std::pair{"shadow", &config.shadow}}) {
        const auto it = options.find(name);
        if (it == options.end() || it->is_null()) continue;
        // Only true and false pass; 0, 1 and texts are refused, as in bool_value.
        if (!it->is_boolean()) return tl::unexpected(invalid_arg(name, kCommand, "a boolean"));
        *target = it->get<bool>();
    }
    return config;
}

// Follows the same order as window_command: calls that need no existing window, unknown names,
// then label and snapshot.
Answer webview_command(Shell& shell, std::string_view command, const Json& args, const std::string& caller) {
    if (command == "create_webview_window") {
        auto config = creation_options(args);
        if (!config) return tl::unexpected(config.error());
        return unit_answer(shell.create_window(*config));
    }
    if (command == "get_all_webviews") {
        Json list = Json::array();
        // A window and its webview share one label, so both members carry the same text. The inner
        // lists each start with a string, which makes the pushed value an object and not an array.
        for (const auto& label : shell.window_labels()) list.push_back({{"label", label}, {"windowLabel", label}});
        return list;
    }
    // Lists the names handled below, so a new command has to be added here as well as given a
    // branch.
    if (command != "set_webview_zoom" && command != "webview_close" && command != "webview_position" &&
        command != "webview_size") {
        return tl::unexpected(std::string());
    }
    const auto label = target_label(args, command, caller);
    if (!label) return tl::unexpected(label.error());
    const auto window = shell.window_snapshot(*label);
    if (!window) return tl::unexpected(window.error());
    if (command == "set_webview_zoom") {
        const auto zoom = number_member(args, "value");
        // Zero is refused along with negative and missing values, a stricter limit than the one
        // for sizes.
        if (!zoom || *zoom <= 0) return tl::unexpected(invalid_arg("value", command, "a zoom factor above 0"));
        return unit_answer(shell.set_window_zoom(*label, *zoom));
    }
    if (command == "webview_close") {
        shell.close_window(*label);
        return Json(nullptr);
    }
    // The webview fills its window.
    if (command == "webview_position") return position_json({0, 0});
    // The inner size is used because it leaves out the title bar and borders; it is in physical
    // pixels.
    if (command == "webview_size") return size_json(window->inner_size);
    return tl::unexpected(std::string());
}

}  // namespace

// For value, set_title and "a text" the message ends in "expected a text". It is never empty, so
// an argument error cannot be mistaken for an unknown command.
std::string plugin_argument_error(std::string_view name, std::string_view command, std::string_view expected) {
    return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: expected " +
           std::string(expected);
}

std::string interface_page_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const auto first_special = url.find_first_of("/?#");
    if (scheme_end == std::string_view::npos || first_special < scheme_end) return std::string(url);
    std::string_view rest = url.substr(scheme_end + 3);
    const auto path = rest.find_first_of("/?#");
    // Only a host is left, so there is no page to keep.
    if (path == std::string_view::npos) return "index.html";
    rest = rest.substr(path);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return "index.html";
    if (rest.front() == '?' || rest.front() == '#') return "index.html" + std::string(rest);
    return std::string(rest);
}

// The work area goes out as four edges, not as a position and size, so its width is right minus
// left. Whether the monitor is primary is not included; a page learns that through
// primary_monitor.
Json monitor_json(const MonitorInfo& monitor) {
    return Json{{"name", monitor.name},
                {"position", position_json(monitor.position)},
                {"size", size_json(monitor.size)},
                {"scale_factor", monitor.scale_factor},
                {"work_area",
                 {{"left", monitor.work_area.left},
                  {"top", monitor.work_area.top},
                  {"right", monitor.work_area.right},
                  {"bottom", monitor.work_area.bottom}}}};
}

// Returns nullopt for an unknown plugin or command, which lets the caller tell that apart from a
// command that ran and failed.
std::optional<InvokeResult> run_window_plugin(Shell& shell, std::string_view plugin, std::string_view command,
                                              const Json& args, const std::string& caller) {
    // The last branch is wrapped in Answer because the branches of a conditional need a common
    // type.
    auto answer = plugin == "window"    ? window_command(shell, command, args, caller)
                  : plugin == "webview" ? webview_command(shell, command, args, caller)
                                        : Answer(tl::unexpected(std::string()));
    // An empty error is "no such command"; every real failure has a text.
    if (!answer && answer.error().message.empty()) return std::nullopt;
    return answer;
}

}  // namespace brimvale::shell
