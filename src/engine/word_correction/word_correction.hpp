#pragma once
// Word-level clean-up of a dictated text: custom-word correction, filler
// removal, text replacements, spoken punctuation and capitalisation.
//
// Each step is a pure function of the text it is given and of the settings the
// caller passes; none can fail, and malformed configuration is skipped. A step
// that changes nothing returns its input byte for byte. The steps that work on
// words (custom words, fillers, replacements) rebuild a changed text from its
// words joined by single spaces, so line breaks survive only an unchanged text.
//
// A dictation's delivery reads the settings once, from the dictation's
// snapshot, so a setting changed during a dictation applies from the next one.

#include "engine/custom_vocabulary.hpp"
#include "settings/settings_snapshot.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::word_correction {

// The settings the steps read; each field is named after its settings key and
// starts at the value used when the key is missing or has the wrong type.
struct TextCleanupSettings {
    std::string custom_words;                 // comma-separated vocabulary
    bool filler_removal_enabled = false;
    std::string text_replacements;            // one "left => right" rule per line
    bool voice_punctuation_enabled = false;
    bool auto_capitalize_enabled = true;
    std::string transcribe_language = "auto";
    std::string language = "ru";
};

// The steps' settings as `settings` holds them.
TextCleanupSettings read_text_cleanup_settings(const SettingsSnapshot& settings);

// A word cut into its core and the run of punctuation at its end. Leading
// punctuation stays in the core; a word made only of punctuation has an empty
// core. Both views point into the word that was split.
struct SplitWord {
    std::string_view core;
    std::string_view punctuation;
};
SplitWord split_trailing_punctuation(std::string_view word);

// The core of a word in lower case (full Unicode mapping): the form in which
// the steps compare words.
std::string normalised_word(std::string_view word);

// The language whose tables apply: the recognised code unless it is empty or
// "auto" (any ASCII case), else `transcribe_language` under the same rule,
// else `language`. The code is returned as written (case kept).
std::string effective_language(std::string_view recognised_language, const TextCleanupSettings& settings);

// One line of `text_replacements`: the normalised words before the first "=>"
// (empty normalised forms such as a lone dash left out) and the trimmed text
// after it, which may be empty (the rule then deletes the matched words).
struct ReplacementRule {
    std::vector<std::string> from_words;  // at least one
    std::string to;
};
// Nothing when the line has no "=>" or no word before it.
std::optional<ReplacementRule> parse_replacement_rule(std::string_view line);

// Appends a spoken punctuation mark with the spacing rules of voice
// punctuation: "(" gets a space before it unless the output ends with a line
// feed, space or "("; line feeds are appended as they are; any other mark
// replaces trailing spaces and is not doubled when the output already ends
// with it.
void push_punctuation_mark(std::string& output, std::string_view mark);

// The most custom words applied, the bound every use of the vocabulary
// shares (custom_vocabulary.hpp): each word is a pass over the dictation.
inline constexpr std::size_t kMaxCustomWords = custom_vocabulary::kMaxCustomWords;

// Restores the letter case of the `custom_words` vocabulary in dictated words
// that begin with a word's stem in another case, keeping inflection endings:
// the stem is the custom word without its last character when it has five
// characters or more, else the whole word. Only the words within the bound of
// custom_vocabulary::bound_custom_words are applied.
std::string apply_custom_word_correction(std::string_view text, const TextCleanupSettings& settings);

// Removes filler words and phrases (Russian lists, or English ones when the
// effective language is exactly "en") when `filler_removal_enabled` is set. A
// filler's trailing punctuation moves to the word before it.
std::string remove_fillers(std::string_view text, std::string_view recognised_language,
                           const TextCleanupSettings& settings);

// Applies the `text_replacements` rules, longest rule first. Matching ignores
// case and trailing punctuation; the replacement is inserted as written and
// keeps the punctuation of the last replaced word.
std::string apply_text_replacements(std::string_view text, const TextCleanupSettings& settings);

// Replaces spoken punctuation ("comma", "new line", "запятая") by the marks
// when `voice_punctuation_enabled` is set.
std::string apply_voice_punctuation(std::string_view text, std::string_view recognised_language,
                                    const TextCleanupSettings& settings);

// Upper-cases the first letter of every sentence and, in English, a lone "i",
// when `auto_capitalize_enabled` is set. Spacing and line breaks are kept.
std::string apply_capitalization(std::string_view text, std::string_view recognised_language,
                                 const TextCleanupSettings& settings);

}  // namespace brimvale::engine::word_correction
