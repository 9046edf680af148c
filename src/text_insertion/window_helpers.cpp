#include "text_insertion/window_helpers.hpp"

#include "text/unicode_text.hpp"

#include <algorithm>

namespace brimvale::text_insertion {

bool is_terminal_class(std::string_view class_name) {
    return std::find(kTerminalWindowClasses.begin(), kTerminalWindowClasses.end(), class_name) !=
           kTerminalWindowClasses.end();
}

std::optional<std::string> get_window_class(platform::WindowSystem& windows, WindowId window) {
    if (window == 0) return std::nullopt;
    auto info = windows.window_info(window);
    if (!info) return std::nullopt;
    return info->class_name;
}

std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
    constexpr char32_t kFirstSupplementary = 0x10000;
    std::string out;
    std::size_t units = 0;
    for (const auto& ch : engine::unicode_text::decode(text)) {
        const std::size_t width = ch.value >= kFirstSupplementary ? 2 : 1;
        if (units + width > max_units) {
            if (units < max_units) engine::unicode_text::append_utf8(out, U'\uFFFD');
            break;
        }
        units += width;
        if (ch.valid) out.append(text.substr(ch.offset, ch.length));
        else engine::unicode_text::append_utf8(out, U'\uFFFD');
    }
    return out;
}

std::string read_window_title(platform::WindowSystem& windows, WindowId window) {
    if (window == 0) return {};
    auto info = windows.window_info(window);
    if (!info) return {};
    return cut_to_utf16_units(info->title, kMaxWindowTitleUnits);
}

WindowId foreground_window(platform::WindowSystem& windows) { return windows.foreground().value_or(0); }

}  // namespace brimvale::text_insertion
