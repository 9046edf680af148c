#pragma once
// Scripted icons: a test sets the icon of a window or of an executable and
// reads how many times each was asked for. Anything not scripted has no icon.

#include "platform/app_icons.hpp"

#include <cstddef>
#include <map>
#include <mutex>

namespace brimvale::platform::sim {

class SimAppIcons : public AppIcons {
public:
    std::optional<RgbaImage> window_icon(WindowId window) override;
    std::optional<RgbaImage> executable_icon(const std::filesystem::path& exe) override;

    // Nothing removes the window's or executable's icon.
    void set_window_icon(WindowId window, std::optional<RgbaImage> icon);
    void set_executable_icon(const std::filesystem::path& exe, std::optional<RgbaImage> icon);

    // Calls so far, answered or not.
    std::size_t window_icon_calls() const;
    std::size_t executable_icon_calls() const;
    // Calls of executable_icon for this one path.
    std::size_t executable_icon_calls(const std::filesystem::path& exe) const;

private:
    mutable std::mutex lock_;
    std::map<WindowId, RgbaImage> window_icons_;
    std::map<std::filesystem::path, RgbaImage> exe_icons_;
    std::size_t window_calls_ = 0;
    std::map<std::filesystem::path, std::size_t> exe_calls_;
};

}  // namespace brimvale::platform::sim
