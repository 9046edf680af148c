/*
 * Translates window requests into calls on the shell, and the shell's answers into the command
 * layer's own types. The two setters differ just in the flag they pass to a shared helper, while
 * the two queries copy the shell's values field by field. No shell pointer or result is kept
 * between calls.
 */
#include "desktop/window_services.hpp"

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace brimvale::desktop {
namespace {

const std::string kNoShell = "no shell";

tl::expected<void, std::string> set_flag(const std::string& label, shell::WindowFlag flag, bool on) {
    auto* sh = app::current_shell();
    if (sh == nullptr) return tl::unexpected(kNoShell);
    return sh->set_window_flag(label, flag, on);
}

}  // namespace

tl::expected<std::vector<commands::MonitorArea>, std::string> monitor_work_areas() {
    auto* sh = app::current_shell();
    if (sh == nullptr) return tl::unexpected(kNoShell);
    std::vector<commands::MonitorArea> areas;
    for (const auto& m : sh->monitors()) {
        // Bounds and work area take different forms: the first is an origin with a size, the
        // second four edges, so the work area's width is right minus left.
        areas.push_back(commands::MonitorArea{
            .x = m.position.x,
            .y = m.position.y,
            .width = m.size.width,
            .height = m.size.height,
            .work_left = m.work_area.left,
            .work_top = m.work_area.top,
            .work_right = m.work_area.right,
            .work_bottom = m.work_area.bottom,
            .is_primary = m.primary,
        });
    }
    // An empty list counts as a failure, so a caller that gets a value can rely on at least one
    // area.
    if (areas.empty()) return tl::unexpected(std::string("no monitors"));
    return areas;
}

tl::expected<commands::Point, std::string> cursor_position() {
    auto* sh = app::current_shell();
    if (sh == nullptr) return tl::unexpected(kNoShell);
    const auto cursor = sh->cursor_position();
    // The shell's own error text is passed on unchanged.
    if (!cursor) return tl::unexpected(cursor.error());
    return commands::Point{cursor->x, cursor->y};
}

tl::expected<void, std::string> set_window_topmost(const std::string& label, bool enabled) {
    return set_flag(label, shell::WindowFlag::AlwaysOnTop, enabled);
}

tl::expected<void, std::string> set_no_activate_style(const std::string& label, bool enabled) {
    return set_flag(label, shell::WindowFlag::NoActivate, enabled);
}

}  // namespace brimvale::desktop
