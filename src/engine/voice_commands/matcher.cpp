/*
 * Reduces a dictated text and each stored phrase to the same kind of key, then compares the keys
 * by edit distance to find the command that was meant. For one language the steps run in a fixed
 * order: normalise, cut off the wake word, drop politeness words, drop one action verb, measure.
 * The later steps compare exact strings, so they depend on the normalised form made first. A match
 * points into the caller's command list, so that list must outlive the use of the answer.
 */
#include "engine/voice_commands/matcher.hpp"

#include "text/unicode_text.hpp"
#include "engine/voice_commands/voice_commands_cache.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_map>

namespace brimvale::engine::voice_commands::matcher {
namespace {

namespace ut = text;
using json = nlohmann::json;

// Punctuation that separates words like a space does; all other punctuation
// (slash, parentheses, ...) stays part of its word.
constexpr std::array<char32_t, 14> kSpacingPunctuation = {
    U'!', U'"', U'\'', U',', U'-', U'.', U':', U';', U'?', U'`', U'\u00AB', U'\u00BB', U'\u2013', U'\u2014',
};

// Compared with whole words of normalised text, so entries must be lower case and free of spacing
// punctuation. The last entry is a suffix written after a hyphen; it becomes a word of its own
// because the hyphen is turned into a space.
constexpr std::array<std::string_view, 4> kPolitenessRu = {"пожалуйста", "можешь", "давай", "ка"};
constexpr std::array<std::string_view, 5> kPolitenessEn = {"please", "kindly", "can", "could", "would"};

// Stray bytes of malformed UTF-8 map into the low-surrogate range, which no
// real character occupies, so that they compare equal only to themselves.
constexpr char32_t kStrayByteBase = 0xDC00;

bool is_spacing_punctuation(char32_t cp) {
    return std::find(kSpacingPunctuation.begin(), kSpacingPunctuation.end(), cp) != kSpacingPunctuation.end();
}

// Empty pieces are skipped, which is what collapses runs of spaces: "a  b" gives "a" and "b". A
// trailing space leaves `start` equal to the size, where the search finds nothing and the loop
// ends.
std::vector<std::string> split_at_spaces(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(' ', start);
        const auto word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!word.empty()) words.emplace_back(word);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return words;
}

std::string both_languages_politeness_stripped(std::string_view text) {
    return strip_politeness_words(strip_politeness_words(text, "ru"), "en");
}

// The comparable key of a spoken tail or of a phrase: politeness words and
// one verb removed, unless that would leave nothing.
std::string command_key(const std::string& normalised, const std::vector<std::string>& verbs) {
    std::string key = both_languages_politeness_stripped(normalised);
    // A tail of "please" alone stays "please", so a command with that phrase can still be reached
    // and the key is never empty for a non-empty tail.
    if (key.empty()) key = normalised;
    return strip_action_verb(key, verbs);
}

// Lengths 1 to 3 allow no edits, 4 to 6 allow one, and 7 or more allow two. Zero is handled first
// because the subtraction is unsigned and would wrap.
std::size_t edit_threshold(std::size_t phrase_chars) {
    if (phrase_chars == 0) return 0;
    return std::min((phrase_chars - 1) / kCharsPerEdit, kMaxEdits);
}

std::size_t length_difference(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

std::string wake_word(std::string_view language, const SettingsSnapshot& settings) {
    if (language == "ru") return settings.get_str("voice_commands_prefix_ru", std::string(kDefaultPrefixRu));
    return settings.get_str("voice_commands_prefix_en", std::string(kDefaultPrefixEn));
}

// One language's attempt: its wake word, then the command after it.
VoiceCommandMatch match_in_language(const std::string& text, std::string_view language, const std::string& wake,
                                    const std::vector<VoiceCommand>& commands, const SettingsSnapshot& settings) {
    VoiceCommandMatch answer;
    answer.language = std::string(language);
    const std::string t = normalise_phrase(text);
    const std::string w = normalise_phrase(wake);

    std::string tail;
    // A wake word made only of punctuation normalises to nothing; the whole text then counts as
    // the command. A setting that is truly empty does not get here, as match_voice_command skips
    // that language.
    if (w.empty()) {
        tail = t;
    } else if (t == w) {
        tail.clear();
    } else if (t.size() > w.size() && t.starts_with(w) && t[w.size()] == ' ') {
        // The space required after the wake word keeps a longer word that merely begins with it
        // from counting: with "ziviz", "ziviz notes" leaves "notes", while "zivizor notes" has no
        // prefix.
        tail = std::string(ut::trim(std::string_view(t).substr(w.size() + 1)));
    } else {
        answer.kind = MatchKind::NoPrefix;
        return answer;
    }
    if (tail.empty()) {
        answer.kind = MatchKind::PrefixOnly;
        return answer;
    }

    const auto verbs = sorted_action_verbs(settings);
    const std::string key = command_key(tail, verbs);
    const std::u32string key_chars = distance_chars(key);

    std::optional<std::size_t> best;
    for (const auto& command : commands) {
        if (!command.enabled) continue;
        for (const auto* list : {&command.phrases.ru, &command.phrases.en}) {
            for (const auto& phrase : *list) {
                // Phrases go through the same reduction as the spoken tail. With "open" and
                // "launch" both set as verbs, a stored "open notes" and a spoken "launch notes"
                // both become "notes" and differ by 0.
                const std::u32string q = distance_chars(command_key(normalise_phrase(phrase), verbs));
                // The distance is at least the difference in length, and no threshold exceeds
                // kMaxEdits, so with both limits at 2 this only saves work. Raising kMaxEdits
                // alone would make this line reject phrases the threshold allows.
                if (length_difference(q.size(), key_chars.size()) > kMaxLengthDifference) continue;
                const std::size_t d = damerau_levenshtein(key_chars, q);
                // The threshold follows the stored phrase's key, not the spoken one. A phrase that
                // reduces to nothing gets threshold 0 and cannot match, since the spoken key is
                // not empty here.
                if (d > edit_threshold(q.size())) continue;
                if (best && d >= *best) continue;  // ties keep the earlier candidate
                best = d;
                answer.command = &command;
                answer.phrase = phrase;
                answer.distance = d;
            }
        }
    }
    if (best) {
        answer.kind = MatchKind::Matched;
    } else {
        answer.kind = MatchKind::NoMatch;
        // This is the key after politeness words and the verb were removed, not the tail as it was
        // spoken.
        answer.normalised_tail = key;
    }
    return answer;
}

std::string_view outcome_name(MatchKind kind) {
    switch (kind) {
        case MatchKind::Matched: return "matched";
        case MatchKind::NoMatch: return "no_match";
        case MatchKind::PrefixOnly: return "prefix_only";
        case MatchKind::NoPrefix:
        case MatchKind::NoOutcome: return "no_prefix";
    }
    return "no_prefix";
}

}  // namespace

std::string normalise_phrase(std::string_view text) {
    std::string mapped;
    mapped.reserve(text.size());
    for (const auto& ch : ut::decode(text)) {
        if (!ch.valid) {
            // Malformed bytes are copied as they are, so distance_chars can still tell them apart
            // later.
            mapped.append(text.substr(ch.offset, ch.length));
        } else if (ut::is_white_space(ch.value) || is_spacing_punctuation(ch.value)) {
            mapped.push_back(' ');
        } else {
            // The simple mapping is the first character of the full one.
            ut::append_utf8(mapped, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch.value))));
        }
    }
    // Rebuilding from the words removes leading, trailing and repeated spaces: "Open - File!"
    // becomes "open file". The wake word test and the verb test rely on exactly one space between
    // words.
    return ut::join_with_spaces(split_at_spaces(mapped));
}

std::string strip_politeness_words(std::string_view text, std::string_view language) {
    std::span<const std::string_view> words;
    if (language == "ru") words = kPolitenessRu;
    else if (language == "en") words = kPolitenessEn;
    else return std::string(text);
    std::vector<std::string> kept;
    for (auto& word : ut::split_words_owned(text)) {
        if (std::find(words.begin(), words.end(), word) == words.end()) kept.push_back(std::move(word));
    }
    return ut::join_with_spaces(kept);
}

// The list must come longest first. With "open up" before "open", the text "open up notes" gives
// "notes"; the other way round it would give "up notes". A text that is only the verb is returned
// whole, so a phrase consisting of a verb keeps its key.
std::string strip_action_verb(std::string_view text, const std::vector<std::string>& sorted_verbs) {
    for (const auto& verb : sorted_verbs) {
        if (text.size() <= verb.size() || !text.starts_with(verb) || text[verb.size()] != ' ') continue;
        const auto rest = ut::trim(text.substr(verb.size() + 1));
        if (!rest.empty()) return std::string(rest);
    }
    return std::string(text);
}

std::vector<std::string> action_verbs(std::string_view language, const SettingsSnapshot& settings) {
    std::vector<std::string> verbs;
    const json setting = settings.get_or_null("voice_commands_action_verbs_" + std::string(language));
    if (!setting.is_array()) return verbs;
    for (const auto& element : setting) {
        if (element.is_string()) verbs.push_back(element.get<std::string>());
    }
    return verbs;
}

std::vector<std::string> sorted_action_verbs(const SettingsSnapshot& settings) {
    std::vector<std::string> verbs;
    for (const auto language : {"ru", "en"}) {
        for (const auto& verb : action_verbs(language, settings)) {
            auto normalised = normalise_phrase(verb);
            if (!normalised.empty()) verbs.push_back(std::move(normalised));
        }
    }
    // Length is counted in characters, not bytes, so a Cyrillic verb is not ranked as longer just
    // because its letters take two bytes each in UTF-8.
    std::stable_sort(verbs.begin(), verbs.end(), [](const std::string& a, const std::string& b) {
        return ut::char_count(a) > ut::char_count(b);
    });
    return verbs;
}

std::u32string distance_chars(std::string_view text) {
    std::u32string out;
    for (const auto& ch : ut::decode(text)) {
        out.push_back(ch.valid ? ch.value : kStrayByteBase + static_cast<unsigned char>(text[ch.offset]));
    }
    return out;
}

// Zhao and Sahni's linear-space form of the Lowrance–Wagner recurrence. Two
// rows of the distance matrix are kept (plus the one before, reused in
// place), with, per column, the value needed for a transposition whose
// characters were last seen one column apart (FR), and, per row, the one for
// a transposition last seen one row apart (T). A transposition of characters
// further apart in both directions is never cheaper than plain edits, so
// these two cases are enough.
std::size_t damerau_levenshtein(std::u32string_view a, std::u32string_view b) {
    using Index = std::ptrdiff_t;
    const Index m = static_cast<Index>(a.size());
    const Index n = static_cast<Index>(b.size());
    // Larger than any possible distance, as the distance is at most the longer length. It marks
    // cells and transpositions that do not exist, so they lose each minimum.
    const Index infinity = std::max(m, n) + 1;

    // Index 0 of each buffer stands for column -1.
    std::vector<Index> r_buffer(static_cast<std::size_t>(n) + 2);
    std::vector<Index> r1_buffer(static_cast<std::size_t>(n) + 2, infinity);
    std::vector<Index> fr_buffer(static_cast<std::size_t>(n) + 2, infinity);
    // Both row buffers keep infinity in column -1, and nothing writes there later. The read of
    // previous[j - 2] at j = 1 lands on that cell.
    r_buffer[0] = infinity;
    for (Index j = 0; j <= n; ++j) r_buffer[static_cast<std::size_t>(j) + 1] = j;
    Index* row = r_buffer.data() + 1;        // row i
    Index* previous = r1_buffer.data() + 1;  // row i - 1
    Index* fr = fr_buffer.data() + 1;

    // The last row (1-based) of `a` holding each character; absent: never seen.
    std::unordered_map<char32_t, Index> last_row;

    for (Index i = 1; i <= m; ++i) {
        std::swap(row, previous);  // `row` now holds row i - 2, overwritten as it is read
        Index last_col = -1;       // last column of `b` holding a[i-1] in this row
        // Column 0 of row i - 2 must be saved before the next line overwrites it with i. Inside
        // the loop this variable stays one column behind in that older row.
        Index two_rows_up_left = row[0];
        row[0] = i;
        Index t = infinity;
        const char32_t ca = a[static_cast<std::size_t>(i - 1)];

        for (Index j = 1; j <= n; ++j) {
            const char32_t cb = b[static_cast<std::size_t>(j - 1)];
            const Index diagonal = previous[j - 1] + (ca == cb ? 0 : 1);
            const Index left = row[j - 1] + 1;
            const Index up = previous[j] + 1;
            Index best = std::min({diagonal, left, up});

            if (ca == cb) {
                last_col = j;
                // Remembers the cell two columns left in the row above, for a later row that finds
                // this column's character transposed. For "ab" and "ba", row 1 stores 0 in fr[2].
                fr[j] = previous[j - 2];
                t = two_rows_up_left;
            } else {
                const auto seen = last_row.find(cb);
                const Index k = seen == last_row.end() ? -1 : seen->second;
                const Index l = last_col;
                // The two matching characters are next to each other in `b`; `i - k` pays for the
                // swap and for what lies between them in `a`. In row 2 of "ab" and "ba", k and l
                // are both 1, so the cost is 0 + 1 = 1, below the 2 that plain edits need.
                if (j - l == 1) {
                    best = std::min(best, fr[j] + (i - k));
                } else if (i - k == 1) {
                    // The mirrored case, with neighbours in `a` and a gap in `b`. If a[i-1] has
                    // not yet occurred in this row, `t` is still infinity and the candidate loses.
                    best = std::min(best, t + (j - l));
                }
            }
            two_rows_up_left = row[j];
            row[j] = best;
        }
        last_row[ca] = i;
    }
    // When `a` is empty no row was computed and `row` is still the initial one, so the answer is
    // the length of `b`.
    return static_cast<std::size_t>(row[n]);
}

// The first language that matches ends the search, even if the other would match with a smaller
// distance. Otherwise the first attempt is kept, unless it found no wake word and a later one did.
// With both languages tried, an English wake word followed by unknown words therefore reports
// NoMatch in "en", not NoPrefix in "ru".
VoiceCommandMatch match_voice_command(std::string_view text, std::string_view language,
                                      const std::vector<VoiceCommand>& commands, const SettingsSnapshot& settings) {
    std::vector<std::string_view> languages;
    if (language == "ru") languages = {"ru"};
    else if (language == "en") languages = {"en"};
    else languages = {"ru", "en"};

    std::optional<VoiceCommandMatch> answer;
    const std::string spoken(text);
    for (const auto lang : languages) {
        const std::string wake = wake_word(lang, settings);
        // An empty wake word switches its language off. If this skips each language in question,
        // the default answer with NoOutcome is returned.
        if (wake.empty()) continue;
        auto attempt = match_in_language(spoken, lang, wake, commands, settings);
        if (attempt.kind == MatchKind::Matched) return attempt;
        if (!answer) {
            answer = std::move(attempt);
        } else if (answer->kind == MatchKind::NoPrefix &&
                   (attempt.kind == MatchKind::PrefixOnly || attempt.kind == MatchKind::NoMatch)) {
            answer = std::move(attempt);
        }
    }
    return answer ? std::move(*answer) : VoiceCommandMatch{};
}

json try_voice_command_match(const std::string& text, const std::string& language) {
    load_voice_commands();
    json answer;
    // The JSON is filled inside the callback because `match.command` points into the list that is
    // only handed in for its duration.
    with_voice_commands([&](const std::vector<VoiceCommand>& commands) {
        if (commands.empty()) {
            answer = {{"outcome", "no_match"}, {"reason", "empty_list"}};
            return;
        }
        const auto match = match_voice_command(text, language, commands, SettingsSnapshot::current());
        answer = {{"outcome", outcome_name(match.kind)}};
        switch (match.kind) {
            // No attempt was made, so the match carries no language and the requested one is
            // echoed. outcome_name reports this case as "no_prefix" too.
            case MatchKind::NoOutcome: answer["language"] = language; break;
            case MatchKind::NoPrefix:
            case MatchKind::PrefixOnly: answer["language"] = match.language; break;
            case MatchKind::NoMatch:
                answer["language"] = match.language;
                answer["normalised_tail"] = match.normalised_tail;
                break;
            case MatchKind::Matched:
                answer["language"] = match.language;
                answer["command_id"] = match.command->id;
                answer["phrase"] = match.phrase;
                answer["distance"] = match.distance;
                answer["action_kind"] = action_kind_name(match.command->action.type);
                answer["action_target"] = match.command->action.target;
                break;
        }
    });
    return answer;
}

}  // namespace brimvale::engine::voice_commands::matcher
