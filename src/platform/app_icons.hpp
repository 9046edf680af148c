#pragma once
// Icons of running programs: the icon a window announces for itself and the
// icon the desktop shows for an executable. Both answer small RGBA images
// (at most kMaxIconSide pixels each way); encoding them is the caller's
// business.

#include "platform/window_system.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace brimvale::platform {

// Largest icon side handed out, in pixels: larger icons are passed over
// (window icons) or scaled down (executable icons).
inline constexpr std::uint32_t kMaxIconSide = 256;

// 8-bit RGBA, rows top to bottom, no padding between rows: pixels.size() is
// width * height * 4. Alpha is straight (not premultiplied).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const RgbaImage&) const = default;
};

class AppIcons {
public:
    virtual ~AppIcons() = default;

    // The icon `window` carries itself (X11: _NET_WM_ICON, the largest of its
    // sizes that fits kMaxIconSide). Nothing when it has none, none that
    // fits, or the window is gone.
    virtual std::optional<RgbaImage> window_icon(WindowId window) = 0;

    // The icon the desktop shows for the program `exe` (Linux: the icon of
    // the desktop entry that launches it). Nothing when no icon is known or
    // it cannot be read. May read many files: call it off the UI thread.
    virtual std::optional<RgbaImage> executable_icon(const std::filesystem::path& exe) = 0;
};

}  // namespace brimvale::platform
