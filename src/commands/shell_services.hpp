#pragma once
// What the shell commands of handle_invoke, the tray's callbacks, the setup
// hook and the event listeners need from the subsystems that own the work
// (hotkeys and insertion, desktop integration, the pipeline, the LLM step,
// shutdown). The Program builds one ShellServices with startup::wire_shell_services
// and hands it down by reference; every member is a RequiredCall or a
// reference, so a build that leaves one out does not compile.
//
// The process-wide flags the inline bodies read and write live here too.

#include "errors/app_error.hpp"
#include "errors/done_callbacks.hpp"
#include "app/events.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::commands {

using Json = nlohmann::json;

// The application's own main window (0 = none). The insertion target is the
// hotkeys' state's last_target_hwnd.
std::atomic<std::uint64_t>& own_main_hwnd();
// Whether the previous run crashed: set by the start-up task.
std::atomic<bool>& crashed_last_run();

// One display monitor: its rectangle and its work area (left, top, right,
// bottom), in desktop pixels.
struct MonitorArea {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t work_left = 0, work_top = 0, work_right = 0, work_bottom = 0;
    bool is_primary = false;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

using brimvale::BoolDone;
using brimvale::JsonDone;

struct ShellServices {
    // UI-thread watchdog markers around the bracketed commands.
    RequiredCall<void(const std::string& name)> mark_ui_thread_busy;
    RequiredCall<void()> mark_ui_thread_idle;

    // The push-to-talk hotkeys' state: their pause, the key capture, the
    // recording and cancel combinations and the last target window, which
    // the hotkey commands, the tray and the settings reaction read and change.
    // The program's, which outlives the value.
    hotkeys::HotkeyState& hotkeys;
    // Where the push-to-talk poller and the key capture send their events:
    // the program's, over the installed shell.
    Events& events;

    // Insertion and voice commands (errors are texts).
    RequiredCall<AppResult<void>(const std::string&)> register_repeat_hotkey;
    // Runs the voice command `id` of voice_commands_list; nothing when there
    // is no such command, else the action's outcome.
    RequiredCall<std::optional<tl::expected<void, std::string>>(const std::string& id)> run_voice_command;
    RequiredCall<void(const std::string& text, const std::optional<std::string>& method,
                       std::optional<std::int64_t> target, JsonDone done)>
        insert_text;

    // Desktop integration.
    RequiredCall<AppResult<Json>()> query_autostart;
    RequiredCall<AppResult<Json>(bool enabled)> set_autostart_enabled;
    RequiredCall<void()> open_licenses_window;
    RequiredCall<void()> refresh_indicators;
    RequiredCall<tl::expected<void, std::string>(const std::string& label, bool enabled)> set_window_topmost;
    RequiredCall<tl::expected<void, std::string>(const std::string& label, bool enabled)> set_no_activate_style;
    RequiredCall<bool(const std::string& label)> is_fullscreen_on_same_monitor;
    RequiredCall<tl::expected<std::vector<MonitorArea>, std::string>()> monitor_work_areas;
    RequiredCall<tl::expected<Point, std::string>()> cursor_position;
    RequiredCall<void(const std::vector<std::string>& programs, JsonDone done)> start_process_monitor;
    RequiredCall<void()> stop_process_monitor;
    RequiredCall<void(JsonDone done)> handle_display_change;

    // The LLM step and shutdown.
    RequiredCall<void(BoolDone done)> improve_clipboard_flow;
    RequiredCall<void(const std::string& text, BoolDone done)> improve_text_and_copy;
    RequiredCall<void()> exit_now;
};

// The bar's position on `monitor`: horizontally centred in the work area
// (signed division truncating toward zero), its bottom on the work area's
// bottom: {x, y, monitorX, monitorY}.
Json work_area_bottom_center(const MonitorArea& monitor, std::int32_t bar_width, std::int32_t bar_height);

// The monitor whose rectangle holds `point`, else the nearest one; nothing
// for an empty list.
std::optional<MonitorArea> monitor_nearest(const std::vector<MonitorArea>& monitors, Point point);

}  // namespace brimvale::commands
