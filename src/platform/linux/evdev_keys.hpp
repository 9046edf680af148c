#pragma once
// The kernel's input event codes (linux/input-event-codes.h) of the physical
// keys of keys.hpp, both ways: the input-device reader turns a device's key
// and button events into physical keys, the uinput paste turns key words into
// the codes it sends.

#include <cstddef>
#include <optional>
#include <string_view>

namespace brimvale::platform::linux {

// The physical key (an index into physical_keys()) of a key or button code;
// nothing for a code no key word names (media keys, the left and right mouse
// buttons). The back and forward side buttons answer mouse4 and mouse5 under
// both of the codes mice report them with.
std::optional<std::size_t> physical_key_of_input_code(unsigned code);

// The key code of a key word (an either-side word names its left key);
// nothing for an unknown word or a mouse button, which is not sent.
std::optional<unsigned> input_code_of_key_word(std::string_view word);

}  // namespace brimvale::platform::linux
