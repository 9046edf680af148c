#include "engine/word_correction/word_correction.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

namespace brimvale::engine::word_correction {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::word_correction";
// Words of this many characters or more lose their last character to form the
// stem, so that an inflected form ("Brimvale" dictated as "brimvalem") still
// matches; shorter words are their own stem.
constexpr std::size_t kMinCharsForShortStem = 5;

// The words within the vocabulary's bound (the settings reader bounds the
// setting already, and warns when it cuts it).
std::vector<std::string_view> custom_word_list(std::string_view full_setting) {
    const std::string_view setting = custom_vocabulary::bound_custom_words(full_setting);
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= setting.size()) {
        const auto comma = setting.find(',', start);
        const auto end = comma == std::string_view::npos ? setting.size() : comma;
        const auto piece = ut::trim(setting.substr(start, end - start));
        if (!piece.empty()) words.push_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return words;
}

// The stem of a custom word as its characters.
std::vector<ut::Char> stem_of(std::string_view custom_word) {
    auto chars = ut::decode(custom_word);
    if (chars.size() >= kMinCharsForShortStem) chars.pop_back();
    return chars;
}

// One pass of one custom word over the words of `text`. Appends a log entry per
// corrected word; returns nothing when no word changed.
std::optional<std::string> correct_with(std::string_view text, std::string_view custom_word,
                                        std::vector<std::string>& log_entries) {
    const auto stem_chars = stem_of(custom_word);
    if (stem_chars.empty()) return std::nullopt;
    const std::string_view stem =
        custom_word.substr(0, stem_chars.back().offset + stem_chars.back().length);
    const std::string stem_lower = ut::to_lower(stem);

    std::vector<std::string> out;
    bool changed = false;
    for (const auto word : ut::split_words(text)) {
        const auto [core, punctuation] = split_trailing_punctuation(word);
        const auto core_chars = ut::decode(core);
        const bool starts_with_stem = ut::to_lower(core).starts_with(stem_lower);
        if (!starts_with_stem || core_chars.size() < stem_chars.size()) {
            out.emplace_back(word);
            continue;
        }
        bool differs = false;
        for (std::size_t i = 0; i < stem_chars.size(); ++i) {
            if (core_chars[i].value != stem_chars[i].value || core_chars[i].valid != stem_chars[i].valid) {
                differs = true;
                break;
            }
        }
        if (!differs) {
            out.emplace_back(word);
            continue;
        }
        const auto& last_stem_char = core_chars[stem_chars.size() - 1];
        const std::string_view rest = core.substr(last_stem_char.offset + last_stem_char.length);
        std::string new_core = std::string(stem) + std::string(rest);
        log_entries.push_back(fmt::format("\"{}\"\u2192\"{}\"", core, new_core));
        out.push_back(new_core + std::string(punctuation));
        changed = true;
    }
    if (!changed) return std::nullopt;
    return ut::join_with_spaces(out);
}

}  // namespace

std::string apply_custom_word_correction(std::string_view text, const TextCleanupSettings& settings) {
    if (settings.custom_words.empty()) return std::string(text);
    const auto custom_words = custom_word_list(settings.custom_words);
    if (custom_words.empty()) return std::string(text);

    std::string current(text);
    std::vector<std::string> log_entries;
    for (const auto custom_word : custom_words) {
        if (auto corrected = correct_with(current, custom_word, log_entries)) current = std::move(*corrected);
    }
    if (!log_entries.empty()) {
        // The corrected words are dictated text: only their number at INFO.
        log::info(kLogTarget, "Word correction: {} replacements", log_entries.size());
        log::debug(kLogTarget, "Word correction: {} replacements [{}]", log_entries.size(),
                   fmt::join(log_entries, ", "));
    }
    return current;
}

}  // namespace brimvale::engine::word_correction
