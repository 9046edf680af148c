/*
 * Turns a virtual-key code into a position in the platform's physical key list, through a table
 * built on first use, and reads that position in the snapshot; the left/right modifier helpers
 * join two such reads.
 */
#include "hotkeys/key_codes.hpp"

#include <array>

namespace brimvale::hotkeys {
namespace {

constexpr std::uint8_t kVkLShift = 0xA0, kVkRShift = 0xA1, kVkLCtrl = 0xA2, kVkRCtrl = 0xA3;
constexpr std::uint8_t kVkLAlt = 0xA4, kVkRAlt = 0xA5, kVkLWin = 0x5B, kVkRWin = 0x5C, kVkCapital = 0x14;

// Virtual-key code -> index into platform::physical_keys(), -1 for none.
const std::array<int, 256>& vk_table() {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        // Index 0 is a real key, so an empty entry has to be -1.
        t.fill(-1);
        const auto keys = platform::physical_keys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // When several physical keys share a code, the earliest keeps it: with one code at
            // indexes 3 and 9, the table holds 3.
            if (t[keys[i].vk] < 0) t[keys[i].vk] = static_cast<int>(i);
        }
        return t;
    }();
    return table;
}

}  // namespace

bool vk_down(const platform::KeySnapshot& keys, std::uint8_t vk) {
    const int index = vk_table()[vk];
    return index >= 0 && keys.is_down(static_cast<std::size_t>(index));
}

bool ctrl_down(const platform::KeySnapshot& k) { return vk_down(k, kVkLCtrl) || vk_down(k, kVkRCtrl); }
bool alt_down(const platform::KeySnapshot& k) { return vk_down(k, kVkLAlt) || vk_down(k, kVkRAlt); }
bool shift_down(const platform::KeySnapshot& k) { return vk_down(k, kVkLShift) || vk_down(k, kVkRShift); }
bool win_down(const platform::KeySnapshot& k) { return vk_down(k, kVkLWin) || vk_down(k, kVkRWin); }
bool capslock_down(const platform::KeySnapshot& k) { return vk_down(k, kVkCapital); }

}  // namespace brimvale::hotkeys
