#pragma once
// Deciding whether a dictated text is a voice command, and which one. A
// command is addressed by a wake word; after it the matcher tolerates
// punctuation and letter case, polite filler words, one action verb ("open",
// "launch") and small recognition errors, measured by the Damerau–Levenshtein
// distance against a threshold that grows with the phrase's length. The
// matcher only reads: it runs nothing and writes nothing.
//
// Log target `brimvale_lib::engine::voice_commands::matcher`.

#include "settings/settings_snapshot.hpp"
#include "engine/voice_commands/voice_command_records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::voice_commands::matcher {

// Wake words used when their settings are missing.
inline constexpr std::string_view kDefaultPrefixRu = "Zized";
inline constexpr std::string_view kDefaultPrefixEn = "Ziviz";
// A phrase whose length differs from the spoken key's by more than this is
// not compared at all.
inline constexpr std::size_t kMaxLengthDifference = 2;
// Allowed edits: (length - 1) / kCharsPerEdit, at most kMaxEdits.
inline constexpr std::size_t kCharsPerEdit = 3;
inline constexpr std::size_t kMaxEdits = 2;

enum class MatchKind {
    Matched,     // the text names `command`
    NoMatch,     // the wake word, then words that name no command
    PrefixOnly,  // the wake word alone
    NoPrefix,    // no wake word
    NoOutcome,   // every wake word in question is empty: nothing was tried
};

struct VoiceCommandMatch {
    MatchKind kind = MatchKind::NoOutcome;
    std::string language;                  // "ru" or "en": the attempt that answered (not NoOutcome)
    const VoiceCommand* command = nullptr;  // Matched: points into the list that was matched against
    std::string phrase;                    // Matched: the phrase as stored
    std::size_t distance = 0;              // Matched
    std::string normalised_tail;           // NoMatch
};

// White space and the matcher's punctuation become spaces, every other
// character the first character of its full lower-case mapping; spaces are
// then collapsed and trimmed.
std::string normalise_phrase(std::string_view text);

// Drops the politeness words of "ru" or "en" wherever they stand; any other
// language gives the text back unchanged.
std::string strip_politeness_words(std::string_view text, std::string_view language);

// Removes the first verb of `sorted_verbs` that starts the text and is
// followed by a space and more words; at most one verb is removed.
std::string strip_action_verb(std::string_view text, const std::vector<std::string>& sorted_verbs);

// The verbs of `voice_commands_action_verbs_<language>` as set (a setting
// that is not an array counts as empty; elements that are not strings are
// skipped).
std::vector<std::string> action_verbs(std::string_view language, const SettingsSnapshot& settings);

// Both languages' verbs, normalised, empty ones dropped, longest first
// (equal lengths keep their order).
std::vector<std::string> sorted_action_verbs(const SettingsSnapshot& settings);

// The unrestricted Damerau–Levenshtein distance (insertions, deletions,
// substitutions and adjacent transpositions cost 1; a transposed pair may be
// edited again), in memory linear in the texts' lengths.
std::size_t damerau_levenshtein(std::u32string_view a, std::u32string_view b);

// The characters of a UTF-8 text for the distance; a stray byte counts as
// one character of its own, distinct from every real character.
std::u32string distance_chars(std::string_view text);

// Matches `text`, recognised in `language` ("ru", "en"; anything else tries
// both, Russian first), against the enabled commands. Reads the wake words
// and verbs from `settings` (a dictation's own). REQUIRES: the caller holds
// the list stable for the call (the cache's read lock).
VoiceCommandMatch match_voice_command(std::string_view text, std::string_view language,
                                      const std::vector<VoiceCommand>& commands, const SettingsSnapshot& settings);

// The dry run of the settings page's tester: loads the cached list and
// answers the outcome as a JSON object.
nlohmann::json try_voice_command_match(const std::string& text, const std::string& language);

}  // namespace brimvale::engine::voice_commands::matcher
