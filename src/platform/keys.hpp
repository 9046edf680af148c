#pragma once
// The key words of the platform layer and their virtual-key codes.
//
// A key word names one physical key ("lctrl", "f5", "a", "7", "middlemouse")
// or, for the four modifiers, either of its two keys ("ctrl", "alt", "shift",
// "win"; "win" is the Super key on Linux). Words are matched without regard to
// letter case. The virtual-key code is the one-byte code that hotkey
// combinations are stored with; it is the same on every platform.
//
// Words: ctrl lctrl rctrl alt lalt ralt shift lshift rshift win lwin rwin
// capslock space enter tab escape backspace delete insert home end pageup
// pagedown left up right down f1..f24 a..z 0..9 middlemouse mouse4 mouse5.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

struct PhysicalKey {
    std::string_view name;  // lower-case key word
    std::uint8_t vk;        // virtual-key code
};

// Number of physical keys; indexes into physical_keys() run from 0 to this - 1.
inline constexpr std::size_t kPhysicalKeyCount = 87;

// Every physical key, each exactly once, in a fixed order.
std::span<const PhysicalKey> physical_keys();

// The physical keys a word stands for: one index, or two for "ctrl", "alt",
// "shift" and "win" (left key first). Empty for a word that names no key.
std::vector<std::size_t> resolve_key_word(std::string_view word);

// True when `word` names a key (physical or either-side modifier).
bool is_key_word(std::string_view word);

// Virtual-key code of a word. The either-side words answer the generic codes
// (ctrl 0x11, alt 0x12, shift 0x10) and "win" answers the left key (0x5B).
std::optional<std::uint8_t> virtual_key_of(std::string_view word);

// The word of a virtual-key code: the physical key's word, or "ctrl", "alt",
// "shift" for the generic codes. Nothing for a code without a key here.
std::optional<std::string_view> key_word_of(std::uint8_t vk);

// The state of every physical key at one instant.
class KeySnapshot {
public:
    // Down when any physical key the word stands for is down; an unknown word
    // is never down.
    bool is_down(std::string_view word) const;
    bool is_down(std::size_t physical_index) const { return down_.test(physical_index); }
    void set_down(std::size_t physical_index, bool down) { down_.set(physical_index, down); }
    bool any_down() const { return down_.any(); }
    // Words of the physical keys that are down, in physical_keys() order.
    std::vector<std::string> down_words() const;

private:
    std::bitset<kPhysicalKeyCount> down_;
};

}  // namespace brimvale::platform
