#pragma once
// Removal of one repeated block of trailing sentences, a loop recognisers
// fall into on long or noisy audio ("A. B. A. B." becomes "A. B.").
// Lengths and ratios are in UTF-8 bytes.
// Log target `brimvale_lib::engine::transcription::dedup`.

#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::recognition_result {

// A tail shorter than this many bytes is never treated as a repetition.
inline constexpr std::size_t kMinRepeatedTailBytes = 20;
// What must remain of the text, as a share of its trimmed length.
inline constexpr double kMinKeptShare = 0.4;
// Word-level similarity of a fuzzy repetition, and the tail word count it needs.
inline constexpr double kFuzzySimilarity = 0.85;
inline constexpr std::size_t kFuzzyMinWords = 8;

// Sentences end after '.', '!' or '?' at the end of the text or before white
// space; each is trimmed, empty ones are dropped.
std::vector<std::string> split_sentences(std::string_view text);

// The trimmed text with at most one repeated trailing block removed.
std::string dedup_repeated_sentences(std::string_view text);

}  // namespace brimvale::engine::recognition_result
