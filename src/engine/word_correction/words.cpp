/*
 * Supplies what the word steps share: reading their settings, cutting a word into core and
 * trailing punctuation, the normalised form used for matching, the choice of language, and the
 * handover of punctuation from removed words. The split is the base of the others: normalisation
 * lower-cases its core, and the handover uses it to see whether the previous word already ends in
 * punctuation. A change to the set of trailing marks therefore alters what fillers, rules and
 * spoken marks match.
 */
#include "engine/word_correction/word_correction.hpp"
#include "engine/word_correction/words_internal.hpp"

#include "text/unicode_text.hpp"

namespace brimvale::engine::word_correction {
namespace {

namespace ut = text;

// The punctuation that may trail a word: all 32 ASCII punctuation characters
// and the typographic marks that recognisers put after words.
bool is_trailing_punctuation(char32_t cp) {
    if ((cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
        (cp >= 0x7B && cp <= 0x7E)) {
        return true;
    }
    switch (cp) {
        case 0x00AB:  // «
        case 0x00BB:  // »
        case 0x2013:  // –
        case 0x2014:  // —
        case 0x201D:  // ”
        case 0x201E:  // „
        case 0x2026:  // …
            return true;
        default:
            return false;
    }
}

bool is_auto_or_empty(std::string_view code) { return code.empty() || ut::equals_ignore_ascii_case(code, "auto"); }

}  // namespace

TextCleanupSettings read_text_cleanup_settings(const SettingsSnapshot& settings) {
    // Each default comes from the struct's own initialisers: the field's current value is passed
    // as the fallback for its key.
    TextCleanupSettings s;
    s.custom_words = custom_vocabulary::custom_words(settings);
    s.filler_removal_enabled = settings.get_bool("filler_removal_enabled", s.filler_removal_enabled);
    s.text_replacements = settings.get_str("text_replacements", s.text_replacements);
    s.voice_punctuation_enabled = settings.get_bool("voice_punctuation_enabled", s.voice_punctuation_enabled);
    s.auto_capitalize_enabled = settings.get_bool("auto_capitalize_enabled", s.auto_capitalize_enabled);
    s.transcribe_language = settings.get_str("transcribe_language", s.transcribe_language);
    s.language = settings.get_str("language", s.language);
    return s;
}

SplitWord split_trailing_punctuation(std::string_view word) {
    const auto chars = ut::decode(word);
    std::size_t cut = word.size();
    // Walks back from the end and moves the cut over each mark until another character or an
    // invalid byte sequence stops it. "wait?!" is cut at 4, giving "wait" and "?!"; "don't," keeps
    // its apostrophe, because the "t" stops the walk.
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
        if (!it->valid || !is_trailing_punctuation(it->value)) break;
        cut = it->offset;
    }
    return {word.substr(0, cut), word.substr(cut)};
}

std::string normalised_word(std::string_view word) { return ut::to_lower(split_trailing_punctuation(word).core); }

std::string effective_language(std::string_view recognised_language, const TextCleanupSettings& settings) {
    if (!is_auto_or_empty(recognised_language)) return std::string(recognised_language);
    if (!is_auto_or_empty(settings.transcribe_language)) return settings.transcribe_language;
    // The last fallback is not tested, so `language` is returned whatever it holds.
    return settings.language;
}

void hand_punctuation_to_previous(std::vector<std::string>& out, std::string_view punctuation) {
    if (punctuation.empty() || out.empty()) return;
    // Nothing is added to a word that already ends in a mark, even a different one: "Really?"
    // followed by a removed "um," stays "Really?".
    if (!split_trailing_punctuation(out.back()).punctuation.empty()) return;
    out.back() += punctuation;
}

}  // namespace brimvale::engine::word_correction
