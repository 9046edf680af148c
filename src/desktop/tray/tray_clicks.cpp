// Clicks on the tray icon. AppIndicator reports neither the cursor nor the
// icon's rectangle, so nothing is handed to a window positioner; the
// floating bar is placed from the focused window's monitor instead.

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "desktop/tray/tray_actions.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <limits>

namespace brimvale::desktop::tray {
namespace {

using Json = nlohmann::json;

constexpr auto kLogTarget = "brimvale_lib::tray";
constexpr auto kMainWindow = "main";
constexpr auto kFollowCursorMode = "follow_cursor";

// Names a monitor by the top-left corner of its area: left -1920 and top 0 give "-1920_0". Saved
// positions are looked up under this text, so a changed format would no longer find them.
std::string monitor_key(std::int32_t left, std::int32_t top) { return fmt::format("{}_{}", left, top); }

void toggle(shell::Shell& shell, bool visible) {
    if (visible) {
        (void)shell.hide_window(kMainWindow);
    } else {
        reveal_floating_bar(shell, kMainWindow);
    }
}

bool fits_i32(int value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Where the bar goes on the focused window's monitor, and that monitor.
struct SummonTarget {
    // The bar's top-left corner in physical pixels; move_bar does the conversion by the scale
    // factor.
    std::int32_t x = 0;
    std::int32_t y = 0;
    commands::MonitorArea monitor;
};

// Finds the monitor nearest to the centre of the focused window and a place for the bar on it. No
// result means that there is no focused window, its placement or the monitors cannot be read, or
// no monitor was found; summon then falls back to a plain toggle.
std::optional<SummonTarget> summon_target(const commands::ShellServices& services, const shell::PhysicalSize& bar) {
    auto& windows = *platform::current_platform().windows;
    const auto focused = windows.foreground();
    if (!focused || *focused == 0) return std::nullopt;
    const auto placement = windows.window_placement(*focused);
    if (!placement) return std::nullopt;
    const auto monitors = services.monitor_work_areas();
    if (!monitors) return std::nullopt;
    // The centre decides, so a window that spans two monitors counts for the one holding its
    // middle: x 1800 with width 400 gives 2000, which lies on a monitor that starts at 1920.
    const commands::Point centre{placement->x + placement->width / 2, placement->y + placement->height / 2};
    const auto monitor = commands::monitor_nearest(*monitors, centre);
    if (!monitor) return std::nullopt;
    const auto spot = commands::work_area_bottom_center(*monitor, bar.width, bar.height);
    SummonTarget target{spot["x"].get<std::int32_t>(), spot["y"].get<std::int32_t>(), *monitor};
    // A position saved for this monitor replaces the bottom-centre default as a pair, never one
    // coordinate alone.
    if (const auto saved = floating_bar_saved_position(monitor_key(monitor->x, monitor->y))) {
        target.x = saved->first;
        target.y = saved->second;
    }
    return target;
}

// Divides physical pixels by the scale to get the units the shell expects: x 300 and y 900 at
// scale 1.5 become 200 and 600. The scale must not be 0, which summon ensures.
tl::expected<void, std::string> move_bar(shell::Shell& shell, const SummonTarget& target, double scale) {
    return shell.set_window_position(kMainWindow, {target.x / scale, target.y / scale});
}

// Brings the bar to the focused window's monitor. A hidden bar is moved first and then revealed; a
// visible one is hidden when it is already there and moved when it is not. If the bar's geometry
// or the target is unknown, the click only toggles the bar where it is.
void summon(const commands::ShellServices& services, shell::Shell& shell, bool visible) {
    const auto snapshot = shell.window_snapshot(kMainWindow);
    if (!snapshot || !fits_i32(snapshot->outer_size.width) || !fits_i32(snapshot->outer_size.height)) {
        return toggle(shell, visible);
    }
    const auto target = summon_target(services, snapshot->outer_size);
    if (!target) return toggle(shell, visible);
    const double scale = snapshot->scale_factor > 0 ? snapshot->scale_factor : 1.0;
    if (!visible) {
        // Moved before it is revealed, so that it does not appear in the old place first. A failed
        // move still shows the bar.
        if (auto moved = move_bar(shell, *target, scale); !moved) {
            log::warn(kLogTarget, "Show-with-summon set_position failed: {}; showing at last position", moved.error());
        }
        reveal_floating_bar(shell, kMainWindow);
        return;
    }
    // A click while the bar already stands on the focused window's monitor
    // dismisses it; otherwise the bar moves there and stays unfocused.
    const auto monitors = services.monitor_work_areas();
    if (monitors) {
        const auto& pos = snapshot->outer_position;
        const auto& size = snapshot->outer_size;
        // Widened to 64 bits before the addition, so that a large position plus half the size
        // cannot overflow.
        const std::int64_t cx = static_cast<std::int64_t>(pos.x) + size.width / 2;
        const std::int64_t cy = static_cast<std::int64_t>(pos.y) + size.height / 2;
        for (const auto& m : *monitors) {
            // The right and bottom edges are exclusive: with areas starting at 0 and 1920, each
            // 1920 wide, a centre at 1920 belongs to the second one only.
            if (cx < m.x || cy < m.y || cx >= static_cast<std::int64_t>(m.x) + m.width ||
                cy >= static_cast<std::int64_t>(m.y) + m.height) {
                continue;
            }
            // The monitors come from two separate queries, so they are matched by their top-left
            // corner.
            if (m.x == target->monitor.x && m.y == target->monitor.y) {
                (void)shell.hide_window(kMainWindow);
                return;
            }
            break;
        }
    }
    // Also reached when the monitors could not be read again or the bar's centre lies in none of
    // the areas.
    if (auto moved = move_bar(shell, *target, scale); !moved) {
        log::warn(kLogTarget, "Summon set_position failed: {}", moved.error());
    }
}

void left_click(const commands::ShellServices& services, shell::Shell& shell) {
    if (!shell.has_window(kMainWindow)) return;
    const auto answer = shell.is_window_visible(kMainWindow);
    const bool visible = answer && *answer;
    // Any mode other than follow_cursor, the default "fixed" included, toggles the bar in place.
    if (settings_cache::get_str("floating_bar_position_mode", "fixed") == kFollowCursorMode) {
        summon(services, shell, visible);
    } else {
        toggle(shell, visible);
    }
}

}  // namespace

// Both coordinates must be valid, otherwise the entry is ignored as a whole and the caller keeps
// its default.
std::optional<std::pair<std::int32_t, std::int32_t>> floating_bar_saved_position(const std::string& key) {
    const auto positions = settings_cache::get_or_null("floating_bar_monitor_positions");
    if (!positions.is_object()) return std::nullopt;
    const auto entry = positions.find(key);
    if (entry == positions.end() || !entry->is_object()) return std::nullopt;
    const auto coordinate = [&entry](const char* name) -> std::optional<std::int32_t> {
        const auto it = entry->find(name);
        if (it == entry->end() || !it->is_number_integer()) return std::nullopt;
        // The JSON library keeps unsigned integers apart from signed ones. They are checked as
        // 64-bit unsigned, because a huge value read as signed could turn negative and pass the
        // range test; 3000000000 is refused here, being above 2147483647.
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
            return static_cast<std::int32_t>(v);
        }
        const auto v = it->get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(v);
    };
    const auto x = coordinate("x");
    const auto y = coordinate("y");
    if (!x || !y) return std::nullopt;
    return std::make_pair(*x, *y);
}

void on_tray_icon_event(const commands::ShellServices& services, const shell::TrayIconEvent& event) {
    // Acts on the release only, so that the press and release of one click do not toggle the bar
    // twice.
    if (event.state != shell::TrayButtonState::Up || event.kind != shell::TrayIconEvent::Kind::Click) return;
    auto* shell = app::current_shell();
    switch (event.button) {
        case shell::TrayButton::Left:
            // Only the left click needs the shell; the middle click quits even without one.
            if (shell) left_click(services, *shell);
            break;
        case shell::TrayButton::Middle:
            log::info(kLogTarget, "Force exit via tray middle-click");
            services.exit_now();
            break;
        case shell::TrayButton::Right: break;
    }
}

}  // namespace brimvale::desktop::tray
