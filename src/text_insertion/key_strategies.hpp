#pragma once
// The two strategies that type text with synthetic key events, and the taps
// the trigger also uses. Both run with insertion_lock() held, after the focus
// was restored, into whatever window has the keyboard focus.
//
// Unicode: every character arrives as itself whatever the keyboard layout
// (the injector remaps a spare key for characters the layout lacks), in
// chunks of `insert_chunk_size` code points with `insert_chunk_delay_ms`
// between them; a line feed is an Enter tap.
// Keyboard: letters, digits, space and tab as real key strokes (Shift for
// capitals), everything else as a single Unicode character, with a 5 ms pause
// after every 10 characters.
//
// Every key event goes out through the injector the caller hands in, and
// every pause runs on the clock it hands in.

#include "errors/app_error.hpp"
#include "platform/input_injector.hpp"
#include "settings/settings_snapshot.hpp"
#include "text_insertion/insertion_types.hpp"

#include <cstdint>
#include <string_view>

namespace brimvale::text_insertion {

inline constexpr std::uint8_t kVkBack = 0x08;
inline constexpr std::uint8_t kVkReturn = 0x0D;

inline constexpr std::uint64_t kDefaultChunkSize = 50;
inline constexpr std::uint64_t kMaxChunkSize = 1000;
inline constexpr std::uint64_t kDefaultChunkDelayMs = 20;

// Answers the number of characters sent: code points plus one per line break.
// The chunk size and delay are read from `config`. `stop` is asked before
// every chunk and line: when it answers a reason, typing ends there with a
// Cancelled error and `stopped` (when given) says how far it got.
AppResult<std::uint64_t> unicode_strategy(platform::InputInjector& input, InsertionClock& clock, std::string_view text,
                                          const SettingsSnapshot& config, const StopCheck& stop = {},
                                          TypingStopped* stopped = nullptr);
// Answers the number of code points sent; `stop` is asked every tenth
// character, as for unicode_strategy.
AppResult<std::uint64_t> keyboard_strategy(platform::InputInjector& input, InsertionClock& clock,
                                           std::string_view text, const StopCheck& stop = {},
                                           TypingStopped* stopped = nullptr);

// The error of a typing stopped for `reason` after `typed` of `total` characters.
AppError typing_stopped_error(const std::string& reason, std::size_t typed, std::size_t total);

// Press and release of the key with virtual-key code `vk` (Enter, Backspace);
// false when the injection failed or the code names no key.
bool send_key_tap(platform::InputInjector& input, std::uint8_t vk);
// One character typed as itself; false when the injection failed.
bool send_unicode_tap(platform::InputInjector& input, char32_t code_point);

// Chunk size as used: 0 counts as 1, above 1000 as 1000.
std::uint64_t clamp_chunk_size(std::uint64_t configured);

}  // namespace brimvale::text_insertion
