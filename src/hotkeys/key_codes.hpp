#pragma once
// Reading keys of a platform snapshot by virtual-key code, the form in which
// hotkey combinations are stored. Lookups are table-driven: the poller runs
// them every 5 ms.

#include "platform/keys.hpp"

#include <cstdint>
#include <span>

namespace brimvale::hotkeys {

// Down when the physical key with this virtual-key code is down; a code
// without a physical key here (numpad, punctuation) never reads down.
bool vk_down(const platform::KeySnapshot& keys, std::uint8_t vk);

// The modifiers of a combination, each read as either of its keys.
bool ctrl_down(const platform::KeySnapshot& keys);
bool alt_down(const platform::KeySnapshot& keys);
bool shift_down(const platform::KeySnapshot& keys);
bool win_down(const platform::KeySnapshot& keys);
bool capslock_down(const platform::KeySnapshot& keys);

}  // namespace brimvale::hotkeys
