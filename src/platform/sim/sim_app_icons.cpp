/*
 * Answers icon requests from two maps that a test fills, one keyed by window and one by executable
 * path, and counts the requests as it goes. One mutex covers the maps and the counters, so tests
 * and the code asking for icons may run on different threads.
 */
#include "platform/sim/sim_app_icons.hpp"

namespace brimvale::platform::sim {

std::optional<RgbaImage> SimAppIcons::window_icon(WindowId window) {
    std::lock_guard guard(lock_);
    ++window_calls_;
    auto it = window_icons_.find(window);
    if (it == window_icons_.end()) return std::nullopt;
    return it->second;
}

std::optional<RgbaImage> SimAppIcons::executable_icon(const std::filesystem::path& exe) {
    std::lock_guard guard(lock_);
    // A path seen for the first time starts at 0 here, so its first request makes the count 1.
    ++exe_calls_[exe];
    auto it = exe_icons_.find(exe);
    if (it == exe_icons_.end()) return std::nullopt;
    return it->second;
}

void SimAppIcons::set_window_icon(WindowId window, std::optional<RgbaImage> icon) {
    std::lock_guard guard(lock_);
    if (icon) {
        window_icons_[window] = std::move(*icon);
    } else {
        // No entry stands for no icon, so erasing an unknown window changes nothing.
        window_icons_.erase(window);
    }
}

void SimAppIcons::set_executable_icon(const std::filesystem::path& exe, std::optional<RgbaImage> icon) {
    std::lock_guard guard(lock_);
    if (icon) {
        exe_icons_[exe] = std::move(*icon);
    } else {
        exe_icons_.erase(exe);
    }
}

std::size_t SimAppIcons::window_icon_calls() const {
    std::lock_guard guard(lock_);
    return window_calls_;
}

std::size_t SimAppIcons::executable_icon_calls() const {
    std::lock_guard guard(lock_);
    std::size_t total = 0;
    for (const auto& [path, n] : exe_calls_) total += n;
    return total;
}

std::size_t SimAppIcons::executable_icon_calls(const std::filesystem::path& exe) const {
    std::lock_guard guard(lock_);
    // A path that was never asked for has no entry and answers 0.
    auto it = exe_calls_.find(exe);
    return it == exe_calls_.end() ? 0 : it->second;
}

}  // namespace brimvale::platform::sim
