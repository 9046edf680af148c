/*
 * Translates between kernel input codes and the program's physical keys through one table of key
 * words. Both directions scan that table and let the shared key-word resolver supply the physical
 * index, so the table holds no indexes of its own. Reading accepts keys and buttons, while the
 * direction used for sending refuses buttons.
 */
#include "platform/linux/evdev_keys.hpp"

#include "platform/keys.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace brimvale::platform::linux {
namespace {

// Each word must be one that resolve_key_word knows, spelt as the name in physical_keys(): one
// direction takes the first resolved index without checking for an empty result, the other
// compares names.
struct CodeOfWord {
    std::string_view word;
    unsigned code;
};

// One row per physical key word; the buttons' second codes follow at the end.
constexpr std::array kCodes = std::to_array<CodeOfWord>({
    {"lctrl", KEY_LEFTCTRL}, {"rctrl", KEY_RIGHTCTRL}, {"lalt", KEY_LEFTALT}, {"ralt", KEY_RIGHTALT},
    {"lshift", KEY_LEFTSHIFT}, {"rshift", KEY_RIGHTSHIFT}, {"lwin", KEY_LEFTMETA}, {"rwin", KEY_RIGHTMETA},
    {"capslock", KEY_CAPSLOCK}, {"space", KEY_SPACE}, {"enter", KEY_ENTER}, {"tab", KEY_TAB},
    {"escape", KEY_ESC}, {"backspace", KEY_BACKSPACE}, {"delete", KEY_DELETE}, {"insert", KEY_INSERT},
    {"home", KEY_HOME}, {"end", KEY_END}, {"pageup", KEY_PAGEUP}, {"pagedown", KEY_PAGEDOWN},
    {"left", KEY_LEFT}, {"up", KEY_UP}, {"right", KEY_RIGHT}, {"down", KEY_DOWN},
    {"f1", KEY_F1}, {"f2", KEY_F2}, {"f3", KEY_F3}, {"f4", KEY_F4}, {"f5", KEY_F5}, {"f6", KEY_F6},
    {"f7", KEY_F7}, {"f8", KEY_F8}, {"f9", KEY_F9}, {"f10", KEY_F10}, {"f11", KEY_F11}, {"f12", KEY_F12},
    {"f13", KEY_F13}, {"f14", KEY_F14}, {"f15", KEY_F15}, {"f16", KEY_F16}, {"f17", KEY_F17}, {"f18", KEY_F18},
    {"f19", KEY_F19}, {"f20", KEY_F20}, {"f21", KEY_F21}, {"f22", KEY_F22}, {"f23", KEY_F23}, {"f24", KEY_F24},
    {"a", KEY_A}, {"b", KEY_B}, {"c", KEY_C}, {"d", KEY_D}, {"e", KEY_E}, {"f", KEY_F}, {"g", KEY_G},
    {"h", KEY_H}, {"i", KEY_I}, {"j", KEY_J}, {"k", KEY_K}, {"l", KEY_L}, {"m", KEY_M}, {"n", KEY_N},
    {"o", KEY_O}, {"p", KEY_P}, {"q", KEY_Q}, {"r", KEY_R}, {"s", KEY_S}, {"t", KEY_T}, {"u", KEY_U},
    {"v", KEY_V}, {"w", KEY_W}, {"x", KEY_X}, {"y", KEY_Y}, {"z", KEY_Z},
    {"0", KEY_0}, {"1", KEY_1}, {"2", KEY_2}, {"3", KEY_3}, {"4", KEY_4},
    {"5", KEY_5}, {"6", KEY_6}, {"7", KEY_7}, {"8", KEY_8}, {"9", KEY_9},
    {"middlemouse", BTN_MIDDLE}, {"mouse4", BTN_SIDE}, {"mouse5", BTN_EXTRA},
    {"mouse4", BTN_BACK}, {"mouse5", BTN_FORWARD},
});

// Buttons occupy the range from BTN_MISC (0x100) up to, but not including, KEY_OK (0x160).
// BTN_MIDDLE, 0x112, falls inside; KEY_A, 30, does not.
bool is_mouse_button(unsigned code) { return code >= BTN_MISC && code < KEY_OK; }

}  // namespace

std::optional<std::size_t> physical_key_of_input_code(unsigned code) {
    // The codes differ between rows, so the first match is the sole one; mouse4 and mouse5 each
    // appear under two codes.
    for (const auto& row : kCodes) {
        if (row.code == code) return resolve_key_word(row.word).front();
    }
    return std::nullopt;
}

std::optional<unsigned> input_code_of_key_word(std::string_view word) {
    const auto indexes = resolve_key_word(word);
    if (indexes.empty()) return std::nullopt;
    // Goes through the resolved key's own name rather than the given word, so a word that stands
    // for several keys, which has no row itself, finds the row of its first key.
    const std::string_view name = physical_keys()[indexes.front()].name;
    for (const auto& row : kCodes) {
        if (row.word == name) return is_mouse_button(row.code) ? std::nullopt : std::optional<unsigned>(row.code);
    }
    return std::nullopt;
}

}  // namespace brimvale::platform::linux
