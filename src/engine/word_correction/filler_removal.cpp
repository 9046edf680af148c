/*
 * Drops filler words and phrases from a dictated text by comparing normalised words with fixed
 * lists for one language. The text is split once into words, with a parallel list of their
 * normalised forms: matching reads the normalised list, while output is taken from the original
 * words. A single index walks both lists and jumps over each match, and the punctuation that ended
 * a removed filler is offered to the last word kept.
 */
#include "engine/word_correction/word_correction.hpp"
#include "engine/word_correction/words_internal.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>

namespace brimvale::engine::word_correction {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::word_correction";

// All entries lower case; a phrase's words are separated by one space.
constexpr std::array<std::string_view, 15> FILLER_WORDS_RU = {
    "эм", "ээ", "ам", "хм", "мм", "ммм", "ааа", "эээ", "типа", "короче", "ну", "вот", "значит", "слушай", "блин",
};
constexpr std::array<std::string_view, 3> FILLER_PHRASES_RU = {"как бы", "в общем", "это самое"};
constexpr std::array<std::string_view, 14> FILLER_WORDS_EN = {
    "uh", "um", "uhm", "umm", "hmm", "hm", "erm", "ah", "like", "so", "well", "right", "actually", "basically",
};
constexpr std::array<std::string_view, 2> FILLER_PHRASES_EN = {"you know", "i mean"};

// Counts separators, which is why list entries need exactly one space between words: "you know"
// has one space and gives 2.
std::size_t word_count(std::string_view phrase) { return static_cast<std::size_t>(std::ranges::count(phrase, ' ')) + 1; }

void hand_punctuation_back(std::vector<std::string>& out, std::string_view filler_word) {
    hand_punctuation_to_previous(out, split_trailing_punctuation(filler_word).punctuation);
}

template <typename Phrases, typename Words>
std::string remove_with(std::string_view text, const Phrases& phrases, const Words& words) {
    const auto w = ut::split_words(text);
    std::vector<std::string> normalised;
    normalised.reserve(w.size());
    for (const auto word : w) normalised.push_back(normalised_word(word));

    // Holds only the words kept so far, so its last element is the one that takes over a removed
    // filler's punctuation.
    std::vector<std::string> out;
    std::size_t removed = 0;
    std::size_t i = 0;
    while (i < w.size()) {
        bool matched_phrase = false;
        // Phrases are tried before single words, so a phrase is removed whole even if one of its
        // words is also a filler by itself.
        for (const auto phrase : phrases) {
            const std::size_t k = word_count(phrase);
            // A phrase longer than the words left can't match, and this test keeps the index i + j
            // below in range.
            if (i + k > w.size()) continue;
            std::string joined = normalised[i];
            for (std::size_t j = 1; j < k; ++j) joined += " " + normalised[i + j];
            if (joined != phrase) continue;
            ++removed;
            // Only the last word's punctuation is handed on. In "yes you, know." the comma inside
            // the phrase is lost and the full stop moves, giving "yes.".
            hand_punctuation_back(out, w[i + k - 1]);
            i += k;
            matched_phrase = true;
            break;
        }
        if (matched_phrase) continue;
        if (std::ranges::find(words, normalised[i]) != words.end()) {
            ++removed;
            hand_punctuation_back(out, w[i]);
            ++i;
            continue;
        }
        out.emplace_back(w[i]);
        ++i;
    }
    // Joining would turn line breaks into single spaces, so a text without fillers is returned
    // from the input instead.
    if (removed == 0) return std::string(text);
    log::info(kLogTarget, "Filler removal: {} fillers removed", removed);
    return ut::join_with_spaces(out);
}

}  // namespace

std::string remove_fillers(std::string_view text, std::string_view recognised_language,
                           const TextCleanupSettings& settings) {
    if (!settings.filler_removal_enabled) return std::string(text);
    // Exactly "en": an upper-case "EN" gets the Russian lists, as everywhere
    // else that English rules are chosen by exact code.
    if (effective_language(recognised_language, settings) == "en") {
        return remove_with(text, FILLER_PHRASES_EN, FILLER_WORDS_EN);
    }
    return remove_with(text, FILLER_PHRASES_RU, FILLER_WORDS_RU);
}

}  // namespace brimvale::engine::word_correction
