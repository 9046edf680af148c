#include "engine/hallucination_filter/filtering.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <optional>

namespace brimvale::engine::hallucination_filter {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::hallucination_filter::filtering";

// Character loops: a pattern of kMinLoopPattern..kMaxLoopPattern characters
// that occurs kMinLoopRepeats times in a row is a loop; it is only looked for
// where at least kMinLoopSpan characters remain.
constexpr std::size_t kMinLoopPattern = 2;
constexpr std::size_t kMaxLoopPattern = 60;
constexpr std::size_t kMinLoopRepeats = 6;
constexpr std::size_t kMinLoopSpan = 12;
// A word shorter than this (in bytes) is never collapsed: "a a a" and "I I I"
// can be meant.
constexpr std::size_t kMinCollapsibleTokenBytes = 2;

bool is_word_char(char32_t cp) { return ut::is_alphabetic(cp) || ut::is_numeric(cp); }

// A text in lower case with, for every byte of the lower-case form, the index
// of the character of the original text it came from (one character may lower
// to several, e.g. "İ").
struct LoweredText {
    std::vector<ut::Char> chars;         // characters of the original text
    std::string lower;
    std::vector<std::size_t> origin;     // lower byte -> index into `chars`
    std::vector<ut::Char> lower_chars;   // characters of `lower`
    std::vector<std::size_t> lower_char_at;  // lower byte -> index into `lower_chars`
};

LoweredText lower_with_origin(std::string_view text) {
    LoweredText t;
    t.chars = ut::decode(text);
    for (std::size_t i = 0; i < t.chars.size(); ++i) {
        ut::append_lower(t.lower, t.chars[i], text);
        t.origin.resize(t.lower.size(), i);
    }
    t.lower_chars = ut::decode(t.lower);
    t.lower_char_at.resize(t.lower.size());
    for (std::size_t i = 0; i < t.lower_chars.size(); ++i) {
        const auto& ch = t.lower_chars[i];
        std::fill_n(t.lower_char_at.begin() + static_cast<std::ptrdiff_t>(ch.offset), ch.length, i);
    }
    return t;
}

// An occurrence of a phrase counts only as whole words: where the phrase
// begins (ends) with a letter or digit, the text must not have a letter or
// digit right before (after) it. So "ать" is never cut out of "кровать".
bool stands_as_whole_words(const LoweredText& t, std::size_t begin, std::size_t end, const ut::Char& first,
                           const ut::Char& last) {
    if (first.valid && is_word_char(first.value) && begin > 0) {
        const auto& before = t.lower_chars[t.lower_char_at[begin] - 1];
        if (before.valid && is_word_char(before.value)) return false;
    }
    if (last.valid && is_word_char(last.value) && end < t.lower.size()) {
        const auto& after = t.lower_chars[t.lower_char_at[end]];
        if (after.valid && is_word_char(after.value)) return false;
    }
    return true;
}

// Pass 1 for one phrase; nothing when the phrase does not occur as words.
std::optional<std::string> remove_phrase(std::string_view current, const LoweredText& t,
                                         std::string_view phrase_lower) {
    if (phrase_lower.empty() || t.lower.find(phrase_lower) == std::string::npos) return std::nullopt;
    const auto phrase_chars = ut::decode(phrase_lower);
    std::vector<bool> cut(t.chars.size(), false);
    bool any = false;
    std::size_t pos = 0;
    while ((pos = t.lower.find(phrase_lower, pos)) != std::string::npos) {
        const std::size_t end = pos + phrase_lower.size();
        if (!stands_as_whole_words(t, pos, end, phrase_chars.front(), phrase_chars.back())) {
            ++pos;
            continue;
        }
        for (std::size_t c = t.origin[pos]; c <= t.origin[end - 1]; ++c) cut[c] = true;
        any = true;
        pos = end;
    }
    if (!any) return std::nullopt;
    std::string out;
    out.reserve(current.size());
    for (std::size_t i = 0; i < t.chars.size(); ++i) {
        if (!cut[i]) out.append(current.substr(t.chars[i].offset, t.chars[i].length));
    }
    return out;
}

std::string remove_phrases(std::string_view text, const std::vector<std::string>& phrases,
                           const std::vector<std::string>& phrases_lower, std::vector<std::string>& removed) {
    std::string current(text);
    LoweredText lowered = lower_with_origin(current);
    const std::size_t count = std::min(phrases.size(), phrases_lower.size());
    for (std::size_t k = 0; k < count; ++k) {
        auto next = remove_phrase(current, lowered, phrases_lower[k]);
        if (!next || next->size() == current.size()) continue;
        current = std::move(*next);
        lowered = lower_with_origin(current);
        removed.push_back(phrases[k]);
        log::info(kLogTarget, "[HallucinationFilter] Removed: '{}'", phrases[k]);
    }
    return current;
}

bool is_collapsible_token(std::string_view token) {
    if (token.size() < kMinCollapsibleTokenBytes) return false;
    for (const auto& ch : ut::decode(token)) {
        if (!ch.valid) return false;
        if (!(ut::is_alphabetic(ch.value) || ut::is_numeric(ch.value) || ch.value == U'-' || ch.value == U'_')) {
            return false;
        }
    }
    return true;
}

// Pass 2: at most two equal words in a row remain.
std::string collapse_repeated_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::optional<std::string_view> previous;
    std::size_t repeats = 0;
    auto take_token = [&](std::string_view token) {
        if (!previous || *previous != token || !is_collapsible_token(token)) {
            out += token;
            previous = token;
            repeats = 0;
            return;
        }
        ++repeats;
        if (repeats == 1) out += token;
    };
    const auto chars = ut::decode(text);
    std::size_t run_start = 0;
    for (std::size_t i = 0; i <= chars.size(); ++i) {
        const bool at_end = i == chars.size();
        const bool boundary =
            at_end || (i > 0 && (chars[i].valid && ut::is_white_space(chars[i].value)) !=
                                    (chars[i - 1].valid && ut::is_white_space(chars[i - 1].value)));
        if (!boundary) continue;
        if (i > 0) {
            const auto run = text.substr(chars[run_start].offset,
                                         (at_end ? text.size() : chars[i].offset) - chars[run_start].offset);
            const bool whitespace_run = chars[run_start].valid && ut::is_white_space(chars[run_start].value);
            if (whitespace_run) {
                out += run;
            } else {
                take_token(run);
            }
        }
        run_start = i;
    }
    return out;
}

// Pass 3: a loop of a 2..60-character pattern repeated six or more times is
// kept once.
std::string collapse_character_loops(std::string_view text) {
    const auto c = ut::decode(text);
    const std::size_t n = c.size();
    auto slice = [&](std::size_t from, std::size_t len) {
        return text.substr(c[from].offset, c[from + len - 1].offset + c[from + len - 1].length - c[from].offset);
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < n) {
        if (n - i < kMinLoopSpan) {
            out.append(slice(i, 1));
            ++i;
            continue;
        }
        bool collapsed = false;
        const std::size_t max_m = std::min((n - i) / kMinLoopRepeats, kMaxLoopPattern);
        for (std::size_t m = kMinLoopPattern; m <= max_m; ++m) {
            const auto pattern = slice(i, m);
            // A pattern of one repeated character is a run of that character,
            // which this pass leaves alone (digit groups, rulers of dashes).
            const auto first = slice(i, 1);
            bool single_char = true;
            for (std::size_t k = 1; k < m && single_char; ++k) single_char = slice(i + k, 1) == first;
            if (single_char) continue;
            std::size_t count = 1;
            std::size_t pos = i + m;
            while (pos + m <= n && slice(pos, m) == pattern) {
                ++count;
                pos += m;
            }
            if (count >= kMinLoopRepeats) {
                out.append(pattern);
                i = pos;
                collapsed = true;
                break;
            }
        }
        if (!collapsed) {
            out.append(slice(i, 1));
            ++i;
        }
    }
    return out;
}

// Pass 4: every run of whitespace becomes one space; both ends trimmed.
std::string normalise_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (const auto& ch : ut::decode(text)) {
        if (ch.valid && ut::is_white_space(ch.value)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text.substr(ch.offset, ch.length));
    }
    return out;
}

}  // namespace

std::string apply_hallucination_filter(std::string_view text, const std::vector<std::string>& phrases,
                                       const std::vector<std::string>& phrases_lower) {
    std::vector<std::string> removed;
    std::string current = remove_phrases(text, phrases, phrases_lower, removed);

    auto tokens = collapse_repeated_tokens(current);
    if (tokens != current) log::info(kLogTarget, "Collapsed repeated tokens in transcription result");
    current = std::move(tokens);

    auto loops = collapse_character_loops(current);
    if (loops != current) log::info(kLogTarget, "Collapsed character-level loop in transcription result");
    current = normalise_whitespace(loops);

    if (!removed.empty()) {
        log::info(kLogTarget, "Filtered {} hallucination(s) from the text", removed.size());
        if (log::enabled(log::Level::Debug)) {
            std::string list = "[";
            for (std::size_t i = 0; i < removed.size(); ++i) {
                if (i > 0) list += ", ";
                list += ut::debug_quoted(removed[i]);
            }
            list += "]";
            log::debug(kLogTarget, "Removed hallucinations: {}", list);
        }
    }
    return current;
}

}  // namespace brimvale::engine::hallucination_filter
