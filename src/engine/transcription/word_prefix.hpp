#pragma once
// Agreement between two word lists of successive recogniser hypotheses.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::transcription {

// `text` without the leading and trailing characters that are neither
// alphabetic nor numeric (Unicode properties).
std::string trim_non_alphanumeric(std::string_view text);

// Number of leading positions at which `a` and `b` hold the same word (at most
// the shorter length). Words are the same when, with non-alphanumeric
// characters trimmed from both ends and lower-cased, they are equal; words that
// are nothing but punctuation compare by their white-space-trimmed text.
std::size_t common_word_prefix_len(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace brimvale::engine::transcription
