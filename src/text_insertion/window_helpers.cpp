/*
 * Looks up what the insertion needs to know about a window: its class, its title, the paste keys
 * its terminal takes, and which window is in front. Each query asks the window system afresh and
 * keeps nothing between calls. Id 0 and a failed lookup both give an empty answer, so callers have
 * no error to handle.
 */
#include "text_insertion/window_helpers.hpp"

#include "text/unicode_text.hpp"

#include <algorithm>
#include <cctype>

namespace brimvale::text_insertion {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which bytes of non-ASCII names can
               // be as plain char, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    if (name.empty()) return false;
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_ignoring_case(n, name); });
}

}  // namespace

TerminalPaste terminal_paste_of(std::string_view class_name, std::string_view instance_name) {
    // The class name is tried against both lists before the instance name, so a listed class
    // decides even when the instance is in the other list.
    for (auto name : {class_name, instance_name}) {
        if (listed(kPrimaryShiftInsertTerminals, name)) return TerminalPaste::PrimaryShiftInsert;
        if (listed(kCtrlShiftVTerminals, name)) return TerminalPaste::CtrlShiftV;
    }
    return TerminalPaste::None;
}

bool is_terminal_class(std::string_view class_name) { return terminal_paste_of(class_name) != TerminalPaste::None; }

TerminalPaste terminal_paste_of_window(platform::WindowSystem& windows, WindowId window) {
    if (window == 0) return TerminalPaste::None;
    auto info = windows.window_info(window);
    if (!info) return TerminalPaste::None;
    return terminal_paste_of(info->class_name, info->instance_name);
}

std::string_view paste_keys_name(TerminalPaste paste) {
    switch (paste) {
        case TerminalPaste::CtrlShiftV: return "Ctrl+Shift+V";
        case TerminalPaste::PrimaryShiftInsert: return "Shift+Insert";
        case TerminalPaste::None: break;
    }
    return "Ctrl+V";
}

std::optional<std::string> get_window_class(platform::WindowSystem& windows, WindowId window) {
    if (window == 0) return std::nullopt;
    auto info = windows.window_info(window);
    if (!info) return std::nullopt;
    return info->class_name;
}

// Cuts only between code points. With max_units 3, "ab" and an emoji (two units) would need 4, so
// the one unit left takes U+FFFD; with 2, the result is "ab".
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
    constexpr char32_t kFirstSupplementary = 0x10000;
    std::string out;
    std::size_t units = 0;
    for (const auto& ch : text::decode(text)) {
        const std::size_t width = ch.value >= kFirstSupplementary ? 2 : 1;
        if (units + width > max_units) {
            if (units < max_units) text::append_utf8(out, U'\uFFFD');
            break;
        }
        units += width;
        if (ch.valid) out.append(text.substr(ch.offset, ch.length));
        else text::append_utf8(out, U'\uFFFD');
    }
    return out;
}

std::string read_window_title(platform::WindowSystem& windows, WindowId window) {
    if (window == 0) return {};
    auto info = windows.window_info(window);
    if (!info) return {};
    return cut_to_utf16_units(info->title, kMaxWindowTitleUnits);
}

// A failed query reads as 0, which keys_reach treats as no window to type into.
WindowId foreground_window(platform::WindowSystem& windows) { return windows.foreground().value_or(0); }

}  // namespace brimvale::text_insertion
