#pragma once
// Shell services for tests that do not look at them: every call succeeds and
// does nothing else (no monitors, no cursor beyond the origin, nothing to
// improve, no voice command). A test that looks at one replaces it. The
// hotkey commands work on the `hotkeys` the test hands in and send their
// events to its `events`; both outlive the value.

#include "commands/shell_services.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

inline commands::ShellServices neutral_shell_services(hotkeys::HotkeyState& hotkeys, Events& events) {
    using commands::Json;
    using Unit = tl::expected<void, std::string>;
    return {
        .mark_ui_thread_busy = [](const std::string&) {},
        .mark_ui_thread_idle = [] {},
        .hotkeys = hotkeys,
        .events = events,
        .register_repeat_hotkey = [](const std::string&) -> AppResult<void> { return {}; },
        .run_voice_command = [](const std::string&) { return std::optional<Unit>(); },
        .insert_text = [](const std::string&, const std::optional<std::string>&, std::optional<std::int64_t>,
                          commands::JsonDone done) { done(Json(nullptr)); },
        .query_autostart = []() -> AppResult<Json> { return Json{{"enabled", false}, {"exe_path", nullptr}}; },
        .set_autostart_enabled = [](bool enabled) -> AppResult<Json> {
            return Json{{"enabled", enabled}, {"exe_path", nullptr}};
        },
        .open_licenses_window = [] {},
        .refresh_indicators = [] {},
        .set_window_topmost = [](const std::string&, bool) -> Unit { return {}; },
        .set_no_activate_style = [](const std::string&, bool) -> Unit { return {}; },
        .is_fullscreen_on_same_monitor = [](const std::string&) { return false; },
        .monitor_work_areas = []() -> tl::expected<std::vector<commands::MonitorArea>, std::string> {
            return std::vector<commands::MonitorArea>{};
        },
        .cursor_position = []() -> tl::expected<commands::Point, std::string> { return commands::Point{}; },
        .start_process_monitor = [](const std::vector<std::string>&, commands::JsonDone done) { done(Json(nullptr)); },
        .stop_process_monitor = [] {},
        .handle_display_change = [](commands::JsonDone done) { done(Json::object()); },
        .improve_clipboard_flow = [](commands::BoolDone done) { done(false); },
        .improve_text_and_copy = [](const std::string&, commands::BoolDone done) { done(false); },
        .exit_now = [] {},
    };
}

}  // namespace brimvale::testing
