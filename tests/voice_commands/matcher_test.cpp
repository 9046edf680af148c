// The matcher: normalisation, politeness words, verbs, the distance and its
// threshold, the language rule and the dry-run answers.

#include "engine/voice_commands/matcher.hpp"
#include "engine/voice_commands/voice_commands_cache.hpp"
#include "settings/settings_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace brimvale::engine::voice_commands::matcher {
namespace {

using json = nlohmann::json;

// Each test starts from default settings and a list that holds one command, and asks its questions
// through `dry_run`. The command list is cached while wake words and verbs are read from the
// settings at match time, so a change of list has to go through `commands()`, and `set()` is
// enough for the rest.
class MatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first, since it would also wipe the list that `commands()` stores as a
        // setting override.
        settings_cache::reset_for_testing();
        drop_voice_commands_cache();
        commands(json::array({notepad()}));
    }
    void TearDown() override {
        settings_cache::reset_for_testing();
        // Settings and cache outlive the test object, so both are cleared again for whichever
        // suite runs next in the same process.
        drop_voice_commands_cache();
    }

    // The optional fields are left out, and there is a phrase for English alone. The expected
    // answers below repeat this id, phrase and target.
    static json notepad() {
        return {{"id", "np"}, {"enabled", true}, {"phrases", {{"en", {"notepad"}}}},
                {"action", {{"type", "launch"}, {"target", "notepad"}}}};
    }
    static void set(const std::string& key, json value) { settings_cache::apply_setting_overrides({{key, value}}); }
    static void commands(const json& list) {
        set("voice_commands_list", list);
        // Without the drop, a list loaded by an earlier dry run would go on answering.
        drop_voice_commands_cache();
    }
    static json dry_run(const std::string& text, const std::string& language = "auto") {
        return try_voice_command_match(text, language);
    }
};

// The answers are compared as whole JSON objects, so an extra or missing key fails the test, while
// the order of keys does not matter.
TEST_F(MatcherTest, DryRunAnswersTheTesterCases) {
    set("voice_commands_action_verbs_en", json::array({"open", "launch"}));
    struct Case {
        const char* text;
        const char* language;
        json expected;
    };
    const json matched = {{"outcome", "matched"}, {"language", "en"}, {"command_id", "np"}, {"phrase", "notepad"},
                          {"action_kind", "launch"}, {"action_target", "notepad"}};
    // Copies the shared answer and adds the distance. "notepda" is one swap of neighbours away
    // from "notepad", which counts as 1 and not as two substitutions.
    auto with_distance = [&](int d) {
        json m = matched;
        m["distance"] = d;
        return m;
    };
    // "Ziviz open" keeps "open" as its tail because a verb with nothing after it is not stripped,
    // and "opennotepad" keeps its verb because no space follows it. When no wake word is found,
    // "auto" is answered with "ru", but an explicit language is echoed.
    const std::vector<Case> cases = {
        {"Ziviz notepda", "en", with_distance(1)},
        {"Ziviz, open notepad!", "en", with_distance(0)},
        {"Ziviz, open notepad!", "auto", with_distance(0)},
        {"Ziviz please notepad please", "en", with_distance(0)},
        {"Ziviz please", "en", {{"outcome", "no_match"}, {"language", "en"}, {"normalised_tail", "please"}}},
        {"Ziviz open", "en", {{"outcome", "no_match"}, {"language", "en"}, {"normalised_tail", "open"}}},
        {"Ziviz opennotepad", "en", {{"outcome", "no_match"}, {"language", "en"}, {"normalised_tail", "opennotepad"}}},
        {"Zivizopen notepad", "auto", {{"outcome", "no_prefix"}, {"language", "ru"}}},
        {"Zivizopen notepad", "en", {{"outcome", "no_prefix"}, {"language", "en"}}},
        {"Ziviz!!!", "auto", {{"outcome", "prefix_only"}, {"language", "en"}}},
        {"ziviz", "en", {{"outcome", "prefix_only"}, {"language", "en"}}},
        {"Ziviz notepad", "ru", {{"outcome", "no_prefix"}, {"language", "ru"}}},
    };
    for (const auto& c : cases) {
        // All cases share the same assertion, so the trace is what names the failing one.
        SCOPED_TRACE(std::string(c.text) + " / " + c.language);
        EXPECT_EQ(dry_run(c.text, c.language), c.expected);
    }
}

// The same utterance matches in the test above. Here no verb list is set, so "open " stays in the
// tail and puts it five deletions away from "notepad".
TEST_F(MatcherTest, WithoutTheVerbTheLongerKeyIsNoMatch) {
    EXPECT_EQ(dry_run("Ziviz, open notepad!", "en"),
              (json{{"outcome", "no_match"}, {"language", "en"}, {"normalised_tail", "open notepad"}}));
}

// "tap" is one substitution from "tab" and is still refused, while the seven letters of "notepad"
// tolerate one edit. The threshold thus depends on the length.
TEST_F(MatcherTest, ShortPhrasesMatchOnlyExactly) {
    commands(json::array({{{"id", "tab"}, {"enabled", true}, {"phrases", {{"en", {"tab"}}}},
                           {"action", {{"type", "key"}, {"target", "Ctrl + Shift + Esc"}}}}}));
    EXPECT_EQ(dry_run("Ziviz tap", "en"), (json{{"language", "en"}, {"normalised_tail", "tap"}, {"outcome", "no_match"}}));
    EXPECT_EQ(dry_run("Ziviz, tab.", "en")["distance"], 0);
}

TEST_F(MatcherTest, EmptyListAndEmptyWakeWords) {
    commands(json::array());
    // An empty list is reported with a reason and without a language, even though the wake word is
    // there.
    EXPECT_EQ(dry_run("Ziviz notepad"), (json{{"outcome", "no_match"}, {"reason", "empty_list"}}));
    commands(json::array({notepad()}));
    set("voice_commands_prefix_ru", "");
    set("voice_commands_prefix_en", "");
    // With both wake words empty nothing can be addressed to the matcher. The dry run turns that
    // into "no_prefix" with the language it was asked for.
    EXPECT_EQ(dry_run("notepad", "de"), (json{{"outcome", "no_prefix"}, {"language", "de"}}));
    const std::vector<VoiceCommand> list = parse_voice_commands(json::array({notepad()}));
    // Called directly, the matcher tells this case apart as `NoOutcome`, a kind that the dry-run
    // answer above does not show.
    EXPECT_EQ(match_voice_command("notepad", "auto", list, SettingsSnapshot::current()).kind, MatchKind::NoOutcome);
    // A wake word that normalises to nothing makes the whole text the tail.
    set("voice_commands_prefix_en", "!!!");
    // No cache drop is needed after changing the wake word, because the cache holds the commands
    // and not the prefixes.
    EXPECT_EQ(dry_run("notepad", "en")["outcome"], "matched");
}

TEST_F(MatcherTest, RussianWakeWordWinsOverAnEnglishNoPrefixUnderAuto) {
    // The second command is there to be refused: its phrase equals the tail "mail" exactly, so its
    // disabled state is the one thing that can stop it.
    commands(json::array({{{"id", "ru"}, {"enabled", true}, {"phrases", {{"ru", {"блокнот"}}}},
                           {"action", {{"type", "launch"}, {"target", "notepad"}}}},
                          {{"id", "off"}, {"enabled", false}, {"phrases", {{"en", {"mail"}}}},
                           {"action", {{"type", "key"}, {"target", "a"}}}}}));
    set("voice_commands_prefix_ru", "Компьютер");
    // The default English wake word is absent from this text, but that miss must not hide the
    // Russian wake word that was found.
    EXPECT_EQ(dry_run("Компьютер, сделай чай"),
              (json{{"outcome", "no_match"}, {"language", "ru"}, {"normalised_tail", "сделай чай"}}));
    // A Russian phrase matches an utterance recognised as English.
    EXPECT_EQ(dry_run("Ziviz блокнот", "en")["command_id"], "ru");
    // Disabled commands never match.
    EXPECT_EQ(dry_run("Ziviz mail", "en")["outcome"], "no_match");
    // The hyphen of "открой-ка" becomes a space, so "ка" is a politeness word.
    set("voice_commands_action_verbs_ru", json::array({"открой"}));
    // The tail "открой ка блокнот" loses both the particle and the verb, which leaves the phrase
    // itself and so distance 0.
    EXPECT_EQ(dry_run("Компьютер, открой-ка блокнот!", "ru")["distance"], 0);
}

TEST_F(MatcherTest, TheBestDistanceWinsAndTiesKeepTheEarlierPhrase) {
    // The order of this list matters: the tie below is settled by "one" standing before "two".
    commands(json::array({{{"id", "one"}, {"enabled", true}, {"phrases", {{"en", {"calendar"}}}},
                           {"action", {{"type", "key"}, {"target", "a"}}}},
                          {{"id", "two"}, {"enabled", true}, {"phrases", {{"en", {"calendars", "calender"}}}},
                           {"action", {{"type", "key"}, {"target", "b"}}}}}));
    // "calendar" is exact for "one" and one edit from both phrases of "two", so 0 beats 1.
    const auto exact = dry_run("Ziviz calendar", "en");
    EXPECT_EQ(exact["command_id"], "one");
    EXPECT_EQ(exact["distance"], 0);
    // Dropping the "x" gives "calendar" and replacing it gives "calendars", while "calender" needs
    // two edits. A later phrase must be strictly better to take over.
    const auto tie = dry_run("Ziviz calendarx", "en");  // distance 1 to "calendar" and "calendars"
    EXPECT_EQ(tie["command_id"], "one");
    EXPECT_EQ(tie["phrase"], "calendar");
}

TEST(Normalisation, MapsSpacesPunctuationAndCase) {
    // Runs of spaces shrink to one and the ends are trimmed. Quotation marks and dashes separate
    // words, but the slash and the brackets stay. The no-break space, the ideographic space and
    // the line separator count as spaces. Capital sigma becomes "σ" even at the end of a word, not
    // the final form "ς".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Ziviz,  OPEN\tNotepad! ", "ziviz open notepad"},
        {"«Привет»\u2014мир\u2013да", "привет мир да"},
        {"a/b (c)", "a/b (c)"},
        {"x\u00A0y\u3000z\u2028w", "x y z w"},
        {"\u0130stanbul", "istanbul"},  // the first character of "i̇"
        {"ΣΑΣ", "σασ"},
        {"!!!", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalise_phrase(in), out) << in;
}

TEST(Normalisation, PolitenessAndVerbStripping) {
    // "can" is removed from the middle, so politeness words are not tied to the start or the end.
    EXPECT_EQ(strip_politeness_words("please open can notepad", "en"), "open notepad");
    // A language without politeness words of its own leaves the text as it was.
    EXPECT_EQ(strip_politeness_words("please open", "de"), "please open");
    EXPECT_EQ(strip_politeness_words("давай ка пожалуйста открой", "ru"), "открой");
    // The longer verb stands first on purpose: taking "open" from "open up notepad" would leave
    // "up notepad".
    const std::vector<std::string> verbs = {"open up", "open"};
    EXPECT_EQ(strip_action_verb("open up notepad", verbs), "notepad");
    EXPECT_EQ(strip_action_verb("open notepad", verbs), "notepad");
    // Stripping a lone verb would leave an empty key, so it is kept.
    EXPECT_EQ(strip_action_verb("open", verbs), "open");
    EXPECT_EQ(strip_action_verb("opennotepad", verbs), "opennotepad");
}

// A dictation matches with the wake word and verbs of its own settings, not
// with what the settings say by the time it is matched.
TEST_F(MatcherTest, WakeWordAndVerbsComeFromTheSettingsGiven) {
    const std::vector<VoiceCommand> list = parse_voice_commands(json::array({notepad()}));
    // The snapshot owns the values it was built from, so the overrides set after it do not reach
    // it.
    const SettingsSnapshot dictation(json{{"voice_commands_prefix_en", "computer"},
                                          {"voice_commands_action_verbs_en", json::array({"launch"})}});
    set("voice_commands_prefix_en", "jarvis");
    set("voice_commands_action_verbs_en", json::array());

    // The current verb list is empty at this point, so stripping "launch" shows that the verbs
    // come from the snapshot as well as the wake word.
    EXPECT_EQ(match_voice_command("computer launch notepad", "en", list, dictation).kind, MatchKind::Matched);
    EXPECT_EQ(match_voice_command("jarvis notepad", "en", list, dictation).kind, MatchKind::NoPrefix);
    EXPECT_EQ(match_voice_command("jarvis notepad", "en", list, SettingsSnapshot::current()).kind, MatchKind::Matched)
        << "the settings now";
}

// There is no fixture here, so the test resets the settings itself at both ends.
TEST(Normalisation, VerbsAreNormalisedAndLongestFirst) {
    settings_cache::reset_for_testing();
    // The number is no string and the blank string normalises to nothing, so both are left out.
    settings_cache::apply_setting_overrides({{"voice_commands_action_verbs_ru", json::array({"Открой", 3, "  "})},
                                             {"voice_commands_action_verbs_en", json::array({"Open", "Start up!"})}});
    // Both languages are merged and sorted by length in characters. "start up" has 8 and "открой"
    // has 6, although the latter takes 12 bytes in UTF-8 and would come first if bytes were
    // counted.
    EXPECT_EQ(sorted_action_verbs(SettingsSnapshot::current()),
              (std::vector<std::string>{"start up", "открой", "open"}));
    // A bare string in place of the array gives no verbs and is not read as a list of one.
    settings_cache::apply_setting_overrides({{"voice_commands_action_verbs_en", "open"}});
    EXPECT_EQ(action_verbs("en", SettingsSnapshot::current()), std::vector<std::string>{});
    settings_cache::reset_for_testing();
}

// The full-matrix definition of the unrestricted distance (Lowrance and
// Wagner), to check the linear-space algorithm against.
std::size_t reference_distance(const std::u32string& a, const std::u32string& b) {
    // No real distance exceeds the longer length, so m + n can stand for infinity without the risk
    // of overflow that a maximum value would bring.
    const std::size_t m = a.size(), n = b.size(), inf = m + n;
    // Shifted by one in both directions: h[i + 1][j + 1] is the distance between the first i
    // characters of `a` and the first j of `b`. Row 0 and column 0 hold the sentinel.
    std::vector<std::vector<std::size_t>> h(m + 2, std::vector<std::size_t>(n + 2, 0));
    h[0][0] = inf;
    for (std::size_t i = 0; i <= m; ++i) h[i + 1][0] = inf, h[i + 1][1] = i;
    for (std::size_t j = 0; j <= n; ++j) h[0][j + 1] = inf, h[1][j + 1] = j;
    // For each character of `a` seen so far, the 1-based row where it last occurred.
    std::vector<std::pair<char32_t, std::size_t>> last_row;
    auto row_of = [&](char32_t c) -> std::size_t {
        for (const auto& [ch, r] : last_row) if (ch == c) return r;
        // Row 0 leads to the sentinel, so a character not seen yet can never offer a cheap
        // transposition.
        return 0;
    };
    for (std::size_t i = 1; i <= m; ++i) {
        std::size_t db = 0;
        for (std::size_t j = 1; j <= n; ++j) {
            // `l` is taken before `db` can move to j, which keeps it below j. Otherwise j - l - 1
            // would wrap round, being unsigned.
            const std::size_t k = row_of(b[j - 1]), l = db;
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            if (cost == 0) db = j;
            // The last term is a transposition with edits between the swapped pair. For "ca" and
            // "abc" at i = 2, j = 3, k and l are both 1, so it costs h[1][1] + 0 + 1 + 1 = 2.
            h[i + 1][j + 1] = std::min({h[i][j] + cost, h[i + 1][j] + 1, h[i][j + 1] + 1,
                                        h[k][l] + (i - k - 1) + 1 + (j - l - 1)});
        }
        // Recorded after the whole row is done, so that k stays below i inside the loop and i - k
        // - 1 cannot wrap.
        auto it = std::find_if(last_row.begin(), last_row.end(), [&](const auto& p) { return p.first == a[i - 1]; });
        if (it == last_row.end()) last_row.emplace_back(a[i - 1], i);
        else it->second = i;
    }
    return h[m + 1][n + 1];
}

TEST(Distance, KnownPairs) {
    struct Case {
        std::u32string a, b;
        std::size_t d;
    };
    // "ca" to "abc" is the telling pair: 2 here, but 3 in the restricted variant, which does not
    // edit between swapped letters. The Cyrillic pair shows that characters are counted, not
    // bytes.
    const std::vector<Case> cases = {
        {U"", U"", 0},         {U"abc", U"", 3},      {U"", U"ab", 2},        {U"notepad", U"notepda", 1},
        {U"ca", U"abc", 2},    {U"abc", U"acb", 1},   {U"kitten", U"sitting", 3}, {U"блокнот", U"болкнот", 1},
        {U"a", U"b", 1},       {U"abcdef", U"badcfe", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(damerau_levenshtein(c.a, c.b), c.d);
}

TEST(Distance, AgreesWithTheFullMatrixOnRandomTexts) {
    // The seed is fixed, so a failing pair comes up again on the next run.
    std::mt19937 rng(20261217);
    // Four letters and at most nine characters make repeats and swaps frequent, and length 0
    // covers empty texts.
    std::uniform_int_distribution<int> length(0, 9), letter(0, 3);
    for (int n = 0; n < 3000; ++n) {
        std::u32string a, b;
        for (int i = length(rng); i > 0; --i) a.push_back(U'a' + letter(rng));
        for (int i = length(rng); i > 0; --i) b.push_back(U'a' + letter(rng));
        // Stops at the first disagreement rather than reporting thousands of them.
        ASSERT_EQ(damerau_levenshtein(a, b), reference_distance(a, b))
            << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
    }
}

TEST(Distance, StrayBytesCountAsOneCharacterEach) {
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(distance_chars("a\xFF" "b").size(), 3u);
    // Two different stray bytes must stay different. If both were mapped to one replacement
    // character, the distance would be 0.
    EXPECT_EQ(damerau_levenshtein(distance_chars("\xFE"), distance_chars("\xFF")), 1u);
}

}  // namespace
}  // namespace brimvale::engine::voice_commands::matcher
