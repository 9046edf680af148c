/*
 * Works in two passes over UTF-8 bytes: the first counts Cyrillic and ASCII letters to decide
 * whether the text is Cyrillic enough to repair, the second rewrites short ASCII runs and copies
 * the rest. Nothing is changed until the count has settled that question for the whole text.
 */
#include "engine/gigaam/homoglyphs.hpp"

#include <cstddef>

namespace brimvale::engine::gigaam {
namespace {

// Runs of this many ASCII letters or more are words, not look-alikes.
constexpr std::size_t kKeptRunLength = 3;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The UTF-8 Cyrillic look-alike of an ASCII letter, or nothing.
const char* cyrillic_lookalike(char c) {
    // Only letters with a twin in the same case are listed: 'K' has one here, 'k' does not.
    switch (c) {
        case 'A': return "\u0410";
        case 'B': return "\u0412";
        case 'C': return "\u0421";
        case 'E': return "\u0415";
        case 'H': return "\u041D";
        case 'K': return "\u041A";
        case 'M': return "\u041C";
        case 'O': return "\u041E";
        case 'P': return "\u0420";
        case 'T': return "\u0422";
        case 'X': return "\u0425";
        case 'a': return "\u0430";
        case 'c': return "\u0441";
        case 'e': return "\u0435";
        case 'o': return "\u043E";
        case 'p': return "\u0440";
        case 'x': return "\u0445";
        default: return nullptr;
    }
}

// The Cyrillic block U+0400..U+04FF is encoded as the lead bytes 0xD0..0xD3.
bool is_cyrillic_lead(unsigned char c) { return c >= 0xD0 && c <= 0xD3; }

}  // namespace

std::string fix_latin_homoglyphs(std::string_view text) {
    std::size_t cyrillic = 0, latin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_ascii_letter(text[i])) {
            // A lead byte counts only with a continuation byte after it, and the pair is stepped
            // over together, so each two-byte letter counts once.
            ++latin;
        } else if (is_cyrillic_lead(c) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            ++cyrillic;
            ++i;
        }
    }
    // A tie is repaired: "да OK" has two letters of each kind and goes on.
    if ((cyrillic == 0 && latin == 0) || cyrillic < latin) return std::string(text);

    std::string out;
    // Each replaced letter grows from one byte to two, so this bound rules out reallocation.
    out.reserve(text.size() + latin);
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_ascii_letter(text[i])) {
            // Bytes of multi-byte characters are 0x80 or above and never pass for ASCII letters,
            // so copying byte by byte keeps them whole.
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_ascii_letter(text[end])) ++end;
        // The whole run is measured before any letter changes: "USB" is kept, while "ok" becomes a
        // Cyrillic "о" and loses its "k".
        if (end - i >= kKeptRunLength) {
            out.append(text.substr(i, end - i));
        } else {
            for (std::size_t k = i; k < end; ++k) {
                if (const char* replacement = cyrillic_lookalike(text[k])) out.append(replacement);
            }
        }
        i = end;
    }
    return out;
}

}  // namespace brimvale::engine::gigaam
