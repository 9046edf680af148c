#pragma once
// Repair of Latin look-alike letters in mostly Cyrillic text.

#include <string>
#include <string_view>

namespace brimvale::engine::gigaam {

// Text with at least as many Cyrillic letters (U+0400..U+04FF) as ASCII
// letters: every run of one or two ASCII letters becomes its Cyrillic
// look-alikes (a letter without one is removed); runs of three or more stay.
// Any other text comes back unchanged.
std::string fix_latin_homoglyphs(std::string_view text);

}  // namespace brimvale::engine::gigaam
