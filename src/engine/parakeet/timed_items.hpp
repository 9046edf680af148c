#pragma once
// Timed text pieces of the Parakeet decoders grouped into words and sentences,
// and the recognised text built from them.

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::engine::parakeet {

struct TimedItem {
    std::string text;
    float start = 0.0f;  // seconds
    float end = 0.0f;

    bool operator==(const TimedItem&) const = default;
};

// How recognised tokens are grouped with their times: kSentenceTimestamps
// (dictation) groups them into sentences; any other value into words.
using TimestampMode = std::uint8_t;
inline constexpr TimestampMode kWordTimestamps = 1;
inline constexpr TimestampMode kSentenceTimestamps = 2;

struct RecognitionOutput {
    std::string text;
    std::vector<TimedItem> items;
};

// Pieces into words: a piece continues the word before it unless it starts a
// new one ("▁" or a space in front, or ASCII punctuation only), an apostrophe
// or hyphen glues; a word repeating the previous kept word (ignoring case) is
// dropped; a white-space piece ends the word.
std::vector<TimedItem> group_tokens_into_words(const std::vector<TimedItem>& tokens);

// Mode 2: words into sentences closed by a word holding ".", "?" or "!".
// Other modes: the words.
std::vector<TimedItem> group_timed_items(const std::vector<TimedItem>& tokens, TimestampMode mode);

// Words joined with single spaces, none before a one-byte "!", ")", ",", ".",
// ":", ";" or "?".
std::string join_word_texts(const std::vector<TimedItem>& words);

// Item texts joined with exactly one space between them.
std::string join_plain(const std::vector<TimedItem>& items);

}  // namespace brimvale::engine::parakeet
