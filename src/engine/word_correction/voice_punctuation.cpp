/*
 * Turns spoken names of punctuation into the marks themselves, using one fixed table per language.
 * Normalised words serve as lookup keys, while ordinary words are copied as dictated. Unlike a
 * step that joins a word list, the output grows as one string, because the space before each piece
 * depends on what the output already ends with. "hello comma world" thus gives "hello", then
 * "hello,", then "hello, world".
 */
#include "engine/word_correction/word_correction.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <span>

namespace brimvale::engine::word_correction {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::word_correction";

struct SpokenMark {
    // Keys are compared with normalised words, so an entry with upper-case letters or trailing
    // punctuation would never match.
    std::string_view spoken;  // normalised words, two-word keys joined by one space
    std::string_view mark;
};

constexpr SpokenMark kSpokenMarksEn[] = {
    {"new line", "\n"},
    {"new paragraph", "\n\n"},
    {"full stop", "."},
    {"question mark", "?"},
    {"exclamation mark", "!"},
    {"open paren", "("},
    {"close paren", ")"},
    {"open bracket", "("},
    {"close bracket", ")"},
    {"comma", ","},
    {"period", "."},
    {"colon", ":"},
    {"semicolon", ";"},
    {"dash", "\u2014"},
    {"hyphen", "-"},
    {"ellipsis", "\u2026"},
    {"percent", "%"},
};

constexpr SpokenMark kSpokenMarksRu[] = {
    {"новая строка", "\n"},
    {"новый абзац", "\n\n"},
    {"знак вопроса", "?"},
    {"восклицательный знак", "!"},
    {"открыть скобку", "("},
    {"закрыть скобку", ")"},
    {"запятая", ","},
    {"точка", "."},
    {"двоеточие", ":"},
    {"тире", "\u2014"},
    {"дефис", "-"},
    {"многоточие", "\u2026"},
    {"процент", "%"},
};

// A linear search for an exact key. The returned view points into the constant table, so it stays
// valid after the call.
std::optional<std::string_view> lookup(std::span<const SpokenMark> table, std::string_view key) {
    const auto it = std::ranges::find(table, key, &SpokenMark::spoken);
    if (it == table.end()) return std::nullopt;
    return it->mark;
}

// A new word or an opening parenthesis is separated from the output by one
// space unless the output is empty or already ends a line, a space or "(".
bool needs_space_before(const std::string& output) {
    if (output.empty()) return false;
    const char last = output.back();
    // Comparing the last byte is enough in UTF-8, since bytes of multi-byte characters never equal
    // these ASCII values.
    return last != '\n' && last != ' ' && last != '(';
}

}  // namespace

void push_punctuation_mark(std::string& output, std::string_view mark) {
    if (mark == "(") {
        // An opening parenthesis is spaced like a word, and the word after it then gets no space:
        // "see open paren below close paren" becomes "see (below)".
        if (needs_space_before(output)) output += ' ';
        output += '(';
        return;
    }
    if (mark == "\n" || mark == "\n\n") {
        output += mark;
        return;
    }
    while (!output.empty() && output.back() == ' ') output.pop_back();
    // If the recogniser already wrote "done." and the speaker then says "period", the text stays
    // "done.".
    if (!output.ends_with(mark)) output += mark;
}

std::string apply_voice_punctuation(std::string_view text, std::string_view recognised_language,
                                    const TextCleanupSettings& settings) {
    if (!settings.voice_punctuation_enabled) return std::string(text);
    // ASCII case is ignored here, so "EN" also selects the English table; any code other than "en"
    // selects the Russian one.
    const std::span<const SpokenMark> table =
        ut::equals_ignore_ascii_case(effective_language(recognised_language, settings), "en")
            ? std::span<const SpokenMark>(kSpokenMarksEn)
            : std::span<const SpokenMark>(kSpokenMarksRu);

    const auto w = ut::split_words(text);
    std::vector<std::string> normalised;
    normalised.reserve(w.size());
    for (const auto word : w) normalised.push_back(normalised_word(word));

    std::string output;
    std::size_t count = 0;
    std::size_t j = 0;
    while (j < w.size()) {
        if (j + 1 < w.size()) {
            // The pair is tried before the single word, so a two-word key wins over a one-word key
            // that begins it. Punctuation after either word is ignored: "new, line." still gives a
            // line feed.
            if (const auto mark = lookup(table, normalised[j] + " " + normalised[j + 1])) {
                push_punctuation_mark(output, *mark);
                ++count;
                j += 2;
                continue;
            }
        }
        // The spoken word's own trailing punctuation is dropped with it.
        if (const auto mark = lookup(table, normalised[j])) {
            push_punctuation_mark(output, *mark);
            ++count;
            ++j;
            continue;
        }
        if (needs_space_before(output)) output += ' ';
        output += w[j];
        ++j;
    }
    // Without a mark the input is returned as it was, since the output built here has lost the
    // original spacing between words.
    if (count == 0) return std::string(text);
    log::info(kLogTarget, "Voice punctuation: {} symbol(s) inserted", count);
    return output;
}

}  // namespace brimvale::engine::word_correction
