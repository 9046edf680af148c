#pragma once
// Pieces shared by the word steps that are not part of their contract.

#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::word_correction {

// Hands the trailing punctuation of a word that a step removes (a filler, a
// rule with an empty right side) to the word before it, so that "yes um,
// fine" keeps its comma as "yes, fine". Dropped at the start of the text, and
// when the word before already ends in punctuation ("Hello, um, world" must
// not become "Hello,, world").
void hand_punctuation_to_previous(std::vector<std::string>& out, std::string_view punctuation);

}  // namespace brimvale::engine::word_correction
