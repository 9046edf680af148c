/*
 * Capitalises a dictated text in up to two passes over its decoded characters: sentence starts
 * first, then, for the effective language "en" only, words whose core is "i". Both passes copy
 * what they don't change from the input by byte offset, so whitespace and line breaks come through
 * as they were. The second pass reads the first one's output, so an "i" that opened a sentence is
 * already upper case by then.
 */
#include "engine/word_correction/word_correction.hpp"

#include "text/unicode_text.hpp"

namespace brimvale::engine::word_correction {
namespace {

namespace ut = text;

// Upper-cases the first letter of the text and the first letter after ".",
// "!", "?" or a line feed when only whitespace lies in between.
std::string capitalize_sentence_starts(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool capitalize_next = true;
    for (const auto& ch : ut::decode(text)) {
        if (capitalize_next && ch.valid && ut::is_alphabetic(ch.value)) {
            ut::append_upper(out, ch, text);
            capitalize_next = false;
            continue;
        }
        out.append(text.substr(ch.offset, ch.length));
        if (ch.valid && (ch.value == U'\n' || ch.value == U'.' || ch.value == U'!' || ch.value == U'?')) {
            capitalize_next = true;
        } else if (!ch.valid || !ut::is_white_space(ch.value)) {
            // Any visible character ends the wait, letter or not: in "3 apples" the digit clears
            // the flag and "a" stays lower case. Whitespace leaves the flag alone.
            capitalize_next = false;
        }
    }
    return out;
}

void flush_word(std::string& out, std::string_view word) {
    const auto [core, punctuation] = split_trailing_punctuation(word);
    // "i," splits into "i" and "," and becomes "I,", while "(i" keeps its bracket in the core and
    // is copied unchanged.
    if (core == "i") {
        out += 'I';
        out += punctuation;
    } else {
        out += word;
    }
}

// English only: a word whose core is exactly "i" becomes "I"; "i'm" is left to
// the recogniser.
std::string capitalize_english_i(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t word_start = 0;
    bool in_word = false;
    for (const auto& ch : ut::decode(text)) {
        const bool space = ch.valid && ut::is_white_space(ch.value);
        if (!space) {
            if (!in_word) word_start = ch.offset;
            in_word = true;
            continue;
        }
        if (in_word) flush_word(out, text.substr(word_start, ch.offset - word_start));
        in_word = false;
        out.append(text.substr(ch.offset, ch.length));
    }
    // The loop writes a word only on reaching the whitespace after it, so a word that ends the
    // text is still pending here.
    if (in_word) flush_word(out, text.substr(word_start));
    return out;
}

}  // namespace

std::string apply_capitalization(std::string_view text, std::string_view recognised_language,
                                 const TextCleanupSettings& settings) {
    if (!settings.auto_capitalize_enabled) return std::string(text);
    std::string out = capitalize_sentence_starts(text);
    if (effective_language(recognised_language, settings) == "en") out = capitalize_english_i(out);
    return out;
}

}  // namespace brimvale::engine::word_correction
