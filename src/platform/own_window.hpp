#pragma once
// Whether a desktop window is one of this program's own (its bar, a notice,
// a menu, the settings): such a window is never the target a dictation's
// text goes to.

#include "platform/window_system.hpp"

#include <unistd.h>

namespace brimvale::platform {

// True when `window` says it belongs to this process. A window that says
// nothing of its process, or is gone, counts as another program's.
inline bool window_of_this_process(WindowSystem& windows, WindowId window) {
    if (window == 0) return false;
    const auto info = windows.window_info(window);
    return info && info->pid && *info->pid == static_cast<std::uint32_t>(::getpid());
}

}  // namespace brimvale::platform
