#pragma once
// Key combinations of `key` actions ("ctrl+shift+t", "Alt + F4"): names
// joined by "+", trimmed and lower-cased; any number of the modifiers ctrl
// (control), alt (option), shift and win (cmd, meta, super) and exactly one
// key. The plus key itself cannot be named (empty pieces are skipped).
//
// Log target `brimvale_lib::engine::voice_commands::actions`.

#include "platform/input_injector.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::engine::voice_commands {

// Virtual-key codes of the modifiers a combination sends.
inline constexpr std::uint8_t kVkShift = 16;
inline constexpr std::uint8_t kVkCtrl = 17;
inline constexpr std::uint8_t kVkAlt = 18;
inline constexpr std::uint8_t kVkLeftWin = 91;

struct KeyChord {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool win = false;
    std::uint8_t key = 0;  // virtual-key code
};

// The combination named by `text`, or nothing when it cannot be parsed.
std::optional<KeyChord> parse_key_chord(std::string_view text);

// The presses and releases of one combination, in sending order: the
// modifiers down (Ctrl, Alt, Shift, Win), the key down and up, the modifiers
// up in reverse order. Each entry is a virtual-key code and true for a press.
std::vector<std::pair<std::uint8_t, bool>> chord_inputs(const KeyChord& chord);

// Parses `target` and sends it once through `input`.
// Errors: "voice_commands: unparseable key combo \"<target>\"", and
// "voice_commands: send_key_chord failed for \"<target>\"" when an input
// could not be injected (keys already pressed are released again first).
tl::expected<void, std::string> send_key_chord(platform::InputInjector& input, std::string_view target);

}  // namespace brimvale::engine::voice_commands
