#pragma once
// The user's vocabulary (`custom_words`, a comma-separated list) as every
// use takes it: Whisper's initial prompt, the live preview's prompt, the
// cloud recognisers' prompt and the word correction. The setting itself may
// be as long as the user pastes; each use reads it through here, so one
// bound holds everywhere and a pasted megabyte slows no dictation.
// Log target `brimvale_lib::engine::custom_vocabulary`.

#include "settings/settings_snapshot.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale::engine::custom_vocabulary {

// The most words used, and the most bytes they may take with their
// separators: a recogniser's prompt holds a few hundred tokens, and each word
// is a pass of the word correction over the dictation.
inline constexpr std::size_t kMaxCustomWords = 1000;
inline constexpr std::size_t kMaxCustomWordsBytes = 8 * 1024;

// The setting up to the end of its last word within both bounds (words are
// the non-blank pieces between commas): the whole setting when it is within
// them, else a prefix ending with a whole word, "" when not even the first
// word fits.
std::string_view bound_custom_words(std::string_view setting);

// `custom_words` of `settings`, bounded. A setting that is cut logs the
// warning "Custom words: only the first <n> words (<b> of <total> bytes) are
// used" once for each value, not at every dictation.
std::string custom_words(const SettingsSnapshot& settings);

}  // namespace brimvale::engine::custom_vocabulary
