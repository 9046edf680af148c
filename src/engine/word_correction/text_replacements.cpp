/*
 * Rewrites a dictated text by user rules that map a run of words to a replacement. The rules are
 * parsed from the setting on each call and sorted by length, then one left-to-right walk tries
 * them at each word position. Matching uses normalised words, while unmatched words are copied as
 * dictated. Replacement text goes straight to the output and is not matched again, so rules can't
 * feed each other.
 */
#include "engine/word_correction/word_correction.hpp"
#include "engine/word_correction/words_internal.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <algorithm>

namespace brimvale::engine::word_correction {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::word_correction";
constexpr std::string_view kRuleArrow = "=>";

std::vector<ReplacementRule> parse_rules(std::string_view setting) {
    std::vector<ReplacementRule> rules;
    std::size_t start = 0;
    // The condition admits start == size, so a setting that ends in a line feed yields one last
    // empty line, which the rule parser rejects.
    while (start <= setting.size()) {
        const auto newline = setting.find('\n', start);
        const auto end = newline == std::string_view::npos ? setting.size() : newline;
        auto line = setting.substr(start, end - start);
        // Lines ending in CR LF are cut at the LF, which leaves the CR to be removed here.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto rule = parse_replacement_rule(line)) rules.push_back(std::move(*rule));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    // Longest rule first; stable, so equal lengths keep the order of the lines.
    std::ranges::stable_sort(rules, [](const ReplacementRule& a, const ReplacementRule& b) {
        // The sort makes the first match found later the longest one: with rules for "new" and
        // "new york", the text "new york" takes the second.
        return a.from_words.size() > b.from_words.size();
    });
    return rules;
}

bool rule_matches_at(const ReplacementRule& rule, const std::vector<std::string>& normalised, std::size_t i) {
    const std::size_t k = rule.from_words.size();
    // Keeps normalised[i + j] in range when the rule is longer than the rest of the text.
    if (i + k > normalised.size()) return false;
    for (std::size_t j = 0; j < k; ++j) {
        if (normalised[i + j] != rule.from_words[j]) return false;
    }
    return true;
}

}  // namespace

std::optional<ReplacementRule> parse_replacement_rule(std::string_view line) {
    // The first arrow divides the line, so "a => b => c" replaces "a" by "b => c".
    const auto arrow = line.find(kRuleArrow);
    if (arrow == std::string_view::npos) return std::nullopt;
    ReplacementRule rule;
    for (const auto word : ut::split_words(line.substr(0, arrow))) {
        auto normalised = normalised_word(word);
        if (!normalised.empty()) rule.from_words.push_back(std::move(normalised));
    }
    // An empty word list would match at every position and consume nothing, so the walk in
    // apply_text_replacements would never advance.
    if (rule.from_words.empty()) return std::nullopt;
    // What a rule writes is kept to printable characters like recognised text.
    rule.to = ut::printable_text(ut::trim(line.substr(arrow + kRuleArrow.size())));
    return rule;
}

std::string apply_text_replacements(std::string_view text, const TextCleanupSettings& settings) {
    if (ut::trim(settings.text_replacements).empty()) return std::string(text);
    const auto rules = parse_rules(settings.text_replacements);
    if (rules.empty()) return std::string(text);

    const auto w = ut::split_words(text);
    std::vector<std::string> normalised;
    normalised.reserve(w.size());
    for (const auto word : w) normalised.push_back(normalised_word(word));

    std::vector<std::string> out;
    std::size_t applied = 0;
    std::size_t i = 0;
    while (i < w.size()) {
        const auto rule = std::ranges::find_if(rules, [&](const auto& r) { return rule_matches_at(r, normalised, i); });
        if (rule == rules.end()) {
            out.emplace_back(w[i]);
            ++i;
            continue;
        }
        const std::size_t k = rule->from_words.size();
        // Punctuation is read from the last matched word only. With a rule from "new york" to
        // "NYC", the text "new york, now" becomes "NYC, now".
        const auto punctuation = split_trailing_punctuation(w[i + k - 1]).punctuation;
        if (!rule->to.empty()) {
            // The replacement is stored as one element even if it has several words, so its inner
            // spacing survives the final join.
            out.push_back(rule->to + std::string(punctuation));
        } else {
            // A deleting rule has no text to carry the punctuation, so the word before takes it if
            // it has none of its own.
            hand_punctuation_to_previous(out, punctuation);
        }
        ++applied;
        i += k;
    }
    if (applied == 0) return std::string(text);
    log::info(kLogTarget, "Text replacements: {} applied", applied);
    return ut::join_with_spaces(out);
}

}  // namespace brimvale::engine::word_correction
