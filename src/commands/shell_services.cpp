/*
 * Keeps two process-wide atomic values and works out monitor geometry: where a bar sits in a work
 * area, and which monitor lies nearest to a point. The atomics are function-local statics, created
 * on first use, so a caller in another translation unit cannot meet them before they are
 * initialised.
 */
#include "commands/shell_services.hpp"

#include <cstdlib>
#include <limits>

namespace brimvale::commands {
namespace {

// Squared distance from `p` to the rectangle (0 inside it).
std::int64_t distance_sq(const MonitorArea& m, Point p) {
    auto axis = [](std::int64_t v, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        if (v < lo) return lo - v;
        // The range is half-open, so its far edge already lies outside: with lo 0 and hi 1920, a
        // value of 1920 is 1 away, not 0.
        if (v >= hi) return v - hi + 1;
        return 0;
    };
    const auto dx = axis(p.x, m.x, std::int64_t{m.x} + m.width);
    const auto dy = axis(p.y, m.y, std::int64_t{m.y} + m.height);
    return dx * dx + dy * dy;
}

}  // namespace

std::atomic<std::uint64_t>& own_main_hwnd() {
    static std::atomic<std::uint64_t> value{0};
    return value;
}
std::atomic<bool>& crashed_last_run() {
    static std::atomic<bool> flag{false};
    return flag;
}

Json work_area_bottom_center(const MonitorArea& monitor, std::int32_t bar_width, std::int32_t bar_height) {
    // 32-bit signed arithmetic as the window system uses; C++ division
    // truncates toward zero.
    const std::int32_t x = monitor.work_left + (monitor.work_right - monitor.work_left - bar_width) / 2;
    const std::int32_t y = monitor.work_bottom - bar_height;
    return {{"x", x}, {"y", y}, {"monitorX", monitor.x}, {"monitorY", monitor.y}};
}

std::optional<MonitorArea> monitor_nearest(const std::vector<MonitorArea>& monitors, Point point) {
    std::optional<MonitorArea> best;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : monitors) {
        const auto d = distance_sq(m, point);
        // The strict comparison keeps the earlier monitor in the list on a tie.
        if (d < best_distance) {
            best_distance = d;
            best = m;
        }
    }
    return best;
}

}  // namespace brimvale::commands
