/*
 * Two word lists are walked in step and counting stops at the first pair whose trimmed,
 * lower-cased keys differ, so a later match never adds to the count.
 */
#include "engine/transcription/word_prefix.hpp"

#include "text/unicode_text.hpp"

#include <algorithm>
#include <string_view>

namespace brimvale::engine::transcription {
namespace {

namespace ut = text;

bool is_alphanumeric(const ut::Char& ch) { return ch.valid && (ut::is_alphabetic(ch.value) || ut::is_numeric(ch.value)); }

// "Hello," and "hello" are one word; so are "U.S." and "u.s".
std::string word_key(std::string_view word) { return ut::to_lower(trim_non_alphanumeric(word)); }

bool same_word(std::string_view a, std::string_view b) {
    // Both keys are built anew for every pair; nothing is cached between positions.
    const std::string ka = word_key(a);
    const std::string kb = word_key(b);
    // Punctuation-only words ("—", "...") would all look alike once trimmed.
    if (ka.empty() && kb.empty()) return ut::trim(a) == ut::trim(b);
    return ka == kb;
}

}  // namespace

std::string trim_non_alphanumeric(std::string_view text) {
    const auto chars = ut::decode(text);
    auto first = std::find_if(chars.begin(), chars.end(), is_alphanumeric);
    if (first == chars.end()) return {};
    // The forward search has already found a match, so this one must find one too and `last` needs
    // no check.
    auto last = std::find_if(chars.rbegin(), chars.rend(), is_alphanumeric);
    // Offsets and lengths count bytes: "(Hi)" gives first offset 1, last offset 2 and length 1,
    // hence substr(1, 2).
    return std::string(text.substr(first->offset, last->offset + last->length - first->offset));
}

std::size_t common_word_prefix_len(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && same_word(a[i], b[i])) ++i;
    return i;
}

}  // namespace brimvale::engine::transcription
