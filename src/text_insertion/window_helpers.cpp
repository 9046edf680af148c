#include "text_insertion/window_helpers.hpp"

#include "platform/platform.hpp"

#include <algorithm>

namespace brimvale::text_insertion {

bool is_terminal_class(std::string_view class_name) {
    return std::find(kTerminalWindowClasses.begin(), kTerminalWindowClasses.end(), class_name) !=
           kTerminalWindowClasses.end();
}

std::optional<std::string> get_window_class(WindowId window) {
    if (window == 0) return std::nullopt;
    auto info = platform::current_platform().windows->window_info(window);
    if (!info) return std::nullopt;
    return info->class_name;
}

std::string read_window_title(WindowId window) {
    if (window == 0) return {};
    auto info = platform::current_platform().windows->window_info(window);
    if (!info) return {};
    return info->title;
}

WindowId foreground_window() { return platform::current_platform().windows->foreground().value_or(0); }

}  // namespace brimvale::text_insertion
