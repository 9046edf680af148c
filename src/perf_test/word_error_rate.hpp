#pragma once
// The word error rate of the performance test: how far a transcript is from
// the reference text of its clip, counted in whole words after letter case
// and punctuation are taken out. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace brimvale::perf_test {

// The words of `text` in order: every Alphabetic or Numeric character becomes
// the first character of its lower-case mapping, White_Space stays, anything
// else (punctuation, symbols, marks, stray bytes) becomes a space; then the
// text is split at runs of White_Space. No other folding: "ё" stays "ё",
// accents stay, and an apostrophe or hyphen splits a word.
std::vector<std::string> normalize_words(std::string_view text);

// Word-level edit distance between the normalised reference and hypothesis
// (insertion, deletion and substitution cost 1 each) divided by the number of
// reference words, in single precision. An empty reference gives 0.0 against
// an empty hypothesis and 1.0 otherwise; an empty hypothesis gives 1.0. Not
// capped: extra words can take it above 1.
float word_error_rate(std::string_view reference, std::string_view hypothesis);

}  // namespace brimvale::perf_test
