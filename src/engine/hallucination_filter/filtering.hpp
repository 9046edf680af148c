#pragma once
// The filtering passes of the hallucination filter, without any state: listed
// phrases are cut out, runs of a repeated word and loops of a repeated
// character pattern are collapsed, and whitespace is normalised.

#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::hallucination_filter {

// Filters `text` with the phrase list. `phrases_lower` holds the phrases in
// lower case, in the same order and of the same length as `phrases` (which are
// only used for log lines). The passes, in order:
//  1. every listed phrase is removed wherever it stands as whole words
//     (ignoring letter case; never from inside a longer word);
//  2. a word repeated three or more times in a row is kept twice; only words of
//     two bytes or more made of letters, digits, "-" and "_" are collapsed;
//  3. a pattern of 2 to 60 characters repeated six or more times in a row is
//     kept once, looked for only where at least 12 characters remain; runs of
//     one repeated character ("000000000000", "------------") are kept;
//  4. runs of whitespace become one space and both ends are trimmed.
std::string apply_hallucination_filter(std::string_view text, const std::vector<std::string>& phrases,
                                       const std::vector<std::string>& phrases_lower);

}  // namespace brimvale::engine::hallucination_filter
