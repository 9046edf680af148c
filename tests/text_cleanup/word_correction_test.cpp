/*
 * Runs the clean-up steps for dictated text, first chained as a whole and then one at a time, over
 * tables of input and expected output. A step takes the text, a TextCleanupSettings and in some
 * cases a language code, and returns the new text, so the steps share no state and are linked only
 * by the order in which the chain calls them. The helpers under them, which split off punctuation,
 * choose the language, parse rules, bound the vocabulary and attach marks, have their own tables.
 * Where a step reports its work, a LogCapture is installed before the call and its records are
 * checked afterwards.
 */
#include "engine/word_correction/word_correction.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale::engine::word_correction {
namespace {

using testing::LogCapture;

// LogCapture::has compares the target exactly, so this must stay equal to the target the steps log
// under.
constexpr auto kTarget = "brimvale_lib::engine::word_correction";

// The clean-up steps in the order delivery runs them (the voice-command gate
// and the silence rule sit between fillers and replacements).
std::string run_cleanup_chain(std::string_view text, std::string_view language, const TextCleanupSettings& s) {
    auto out = apply_custom_word_correction(text, s);
    out = remove_fillers(out, language, s);
    out = apply_text_replacements(out, s);
    out = apply_voice_punctuation(out, language, s);
    // Capitalization needs the marks that voice punctuation has just inserted: "hello comma world
    // full stop" is "hello, world." by now, and a following word would count as a sentence start
    // only because of that full stop.
    return apply_capitalization(out, language, s);
}

TEST(TextCleanupChain, DictatedTextsBecomeFinalTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string language;
        TextCleanupSettings settings;
        std::string expected;
    };
    // A default TextCleanupSettings has capitalization on and filler removal and voice punctuation
    // off, which is why the results start with capitals although no case asks for it.
    TextCleanupSettings punctuation;
    punctuation.voice_punctuation_enabled = true;
    TextCleanupSettings rules;
    rules.text_replacements = "new york => NYC\nyork => Yorkshire";
    TextCleanupSettings everything;
    everything.custom_words = "Brimvale";
    everything.filler_removal_enabled = true;
    everything.voice_punctuation_enabled = true;
    everything.text_replacements = "asap => as soon as possible";

    // In "all steps" the custom word turns "brimvalex" into "Brimvalex", the fillers "um" and "so"
    // go, "asap" is expanded, "full stop" becomes a mark on "possible", and the lone "i" is
    // capitalised.
    const std::vector<Case> cases = {
        {"spoken punctuation", "hello comma world full stop", "en", punctuation, "Hello, world."},
        {"longest rule wins", "i love new york.", "en", rules, "I love NYC."},
        {"all steps", "um brimvalex ships asap full stop i think so", "en", everything,
         "Brimvalex ships as soon as possible. I think"},
        {"russian", "ну привет запятая мир точка как дела знак вопроса", "ru", everything, "Привет, мир. Как дела?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_cleanup_chain(c.text, c.language, c.settings), c.expected);
    }
}

// Core and punctuation joined together give the word back in all these cases. The cut takes whole
// UTF-8 characters, so "конец…" loses the complete "…", and opening marks such as "«" stay in the
// core. A word made of marks alone, "...", has an empty core, which callers must be ready for.
TEST(SplitTrailingPunctuation, CutsOnlyTheTrailingRunOfTheSet) {
    struct Case {
        std::string word;
        std::string core;
        std::string punctuation;
    };
    const std::vector<Case> cases = {
        {"word", "word", ""},
        {"word,", "word", ","},
        {"word?!", "word", "?!"},
        {"\"quoted\"", "\"quoted", "\""},
        {"«слово»", "«слово", "»"},
        {"конец…", "конец", "…"},
        {"“left”", "“left", "”"},
        {"open“", "open“", ""},   // a left double quotation mark is not in the set
        {"...", "", "..."},
        {"a—", "a", "—"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto split = split_trailing_punctuation(c.word);
        EXPECT_EQ(split.core, c.core);
        EXPECT_EQ(split.punctuation, c.punctuation);
    }
}

// An empty code and "auto" in any letter case both mean "not known" and pass the choice on:
// "AUTO", then "Auto", leaves "ru". The code is not lower-cased on the way out, which matters
// because filler removal and capitalization treat "EN" differently from "en", while voice
// punctuation does not.
TEST(EffectiveLanguage, RecognisedCodeThenTranscribeLanguageThenLanguage) {
    struct Case {
        std::string recognised;
        std::string transcribe_language;
        std::string language;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"en", "de", "ru", "en"},
        {"", "de", "ru", "de"},
        {"AUTO", "Auto", "ru", "ru"},
        {"auto", "", "uk", "uk"},
        {"EN", "auto", "ru", "EN"},  // returned as written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recognised + "/" + c.transcribe_language + "/" + c.language);
        TextCleanupSettings s;
        s.transcribe_language = c.transcribe_language;
        s.language = c.language;
        EXPECT_EQ(effective_language(c.recognised, s), c.expected);
    }
}

// A word is matched by the stem of the custom word, and only the stem is rewritten. For "Петров"
// the stem is "Петро": "петрова," splits into "петрова" and ",", the stem gets its capital, and
// "ва" and the comma are put back. "петр" is too short to hold that stem, and "(петров)" fails
// because its core begins with the bracket.
TEST(CustomWordCorrection, RestoresCaseOfTheStemAndKeepsEndings) {
    struct Case {
        const char* name;
        std::string custom_words;
        std::string text;
        std::string expected;
    };
    // In the Kubernetes case the first custom word gives "Kubernetes kube". The second then
    // matches both words, but leaves "Kubernetes" as it is because its first four letters already
    // have the right case.
    const std::vector<Case> cases = {
        {"six letters: five-letter stem, ending and comma kept", "Петров", "мы у петрова, дома", "мы у Петрова, дома"},
        {"four letters are their own stem, any case", "Ruby", "RUBYist and rubygems", "Rubyist and Rubygems"},
        {"three letters", "API", "apis", "APIs"},
        {"shorter than the stem", "Петров", "петр", "петр"},
        {"custom word with a space never matches", "New York", "new york", "new york"},
        {"empty pieces skipped", " , ,Петров,", "петрову", "Петрову"},
        {"each word works on the previous result", "Kubernetes, Kube", "kubernetes kube", "Kubernetes Kube"},
        {"leading punctuation stays in the core", "Петров", "(петров)", "(петров)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextCleanupSettings s;
        s.custom_words = c.custom_words;
        EXPECT_EQ(apply_custom_word_correction(c.text, s), c.expected);
    }
}

// A megabyte pasted into the setting: only the words within the vocabulary's
// bound are applied, so a dictation is not slowed by seconds.
TEST(CustomWordCorrection, OnlyTheFirstWordsOfAHugeListAreApplied) {
    std::string list;
    // One word fewer than the limit, so "Kubernetes" takes the last permitted place and "Brimvale"
    // is the first word outside it. The fillers are short to keep the byte bound from making the
    // cut earlier.
    for (std::size_t i = 0; i < kMaxCustomWords - 1; ++i) list += "w" + std::to_string(i) + ",";
    list += "Kubernetes,Brimvale,";
    while (list.size() < 1024 * 1024) list += "Padding,";
    TextCleanupSettings s;
    s.custom_words = list;
    EXPECT_EQ(apply_custom_word_correction("kubernetes brimvale", s), "Kubernetes brimvale")
        << "the word at the limit applies, the one after it does not";
}

// The kept text is a prefix of the setting, with its spacing and blank pieces untouched, that ends
// after the last word to fit both bounds. Reading stops at the first word that does not fit;
// later, shorter words are not tried, as the long first word followed by "Kube" shows.
TEST(CustomVocabularyBound, KeepsWholeWordsWithinTheWordAndByteBounds) {
    using custom_vocabulary::bound_custom_words;
    using custom_vocabulary::kMaxCustomWordsBytes;
    std::string thousand;  // 1000 words, then one more
    // The words run from "a0" to "a9" and repeat, so this also shows that duplicates count towards
    // the thousand.
    for (int i = 0; i < 1000; ++i) thousand += "a" + std::to_string(i % 10) + ",";
    const std::string long_word(kMaxCustomWordsBytes, 'x');
    // Four bytes are left free for ",abc", which brings the text to exactly kMaxCustomWordsBytes.
    // One more word, ",d", is then over the bound.
    std::string bytes_full(kMaxCustomWordsBytes - 4, 'y');
    bytes_full += ",abc";  // ends exactly at the byte bound
    struct Case {
        const char* name;
        std::string setting;
        std::string kept;
    };
    const Case cases[] = {
        {"short list kept whole", " Brimvale, Kube ,, ", " Brimvale, Kube ,, "},
        {"the 1001st word is cut with its separator", thousand + "next,more", thousand.substr(0, thousand.size() - 1)},
        {"blank pieces do not count as words", ", ,\t," + thousand.substr(0, thousand.size() - 1) + ",z",
         ", ,\t," + thousand.substr(0, thousand.size() - 1)},
        {"a list ending at the byte bound is kept", bytes_full, bytes_full},
        {"a word past the byte bound is cut", bytes_full + ",d", bytes_full},
        {"a first word longer than the bound keeps nothing", long_word + "z,Kube", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bound_custom_words(c.setting), c.kept);
        EXPECT_LE(bound_custom_words(c.setting).size(), kMaxCustomWordsBytes);
    }
}

// The two captures sit in separate blocks because destroying a LogCapture uninstalls whatever
// backend is current. If they overlapped, the end of the first would silence the second.
TEST(CustomWordCorrection, LogsEachCorrectionOnceAndNothingWhenAlreadyRight) {
    TextCleanupSettings s;
    s.custom_words = "Петров";
    {
        LogCapture logs;
        EXPECT_EQ(apply_custom_word_correction("петрова,", s), "Петрова,");
        // The info record carries the count alone; the words themselves appear only in the debug
        // record, without the comma that was split off.
        EXPECT_TRUE(logs.has(log::Level::Info, kTarget, "Word correction: 1 replacements"));
        EXPECT_TRUE(logs.has(log::Level::Debug, kTarget, "Word correction: 1 replacements [\"петрова\"→\"Петрова\"]"));
    }
    {
        LogCapture logs;
        EXPECT_EQ(apply_custom_word_correction("Петрова,", s), "Петрова,");
        // "Петрова" matches the stem, but a match that changes nothing is not counted, and a count
        // of zero writes no record.
        EXPECT_FALSE(logs.mentions("Word correction"));
    }
}

// A correction rebuilds the text from its words with single spaces between them, so the newline
// and the tab are lost. With no change the input comes back as it was, even though "Петров"
// matched.
TEST(CustomWordCorrection, OnlyAChangedTextLosesItsLineBreaks) {
    TextCleanupSettings s;
    s.custom_words = "Петров";
    EXPECT_EQ(apply_custom_word_correction("Петров\nпришёл\t домой", s), "Петров\nпришёл\t домой");
    EXPECT_EQ(apply_custom_word_correction("петров\nпришёл\t домой", s), "Петров пришёл домой");
    EXPECT_EQ(apply_custom_word_correction("петров\n", TextCleanupSettings{}), "петров\n");
}

// When a filler goes, the comma after it moves to the previous word: "я короче, пришёл" gives "я,
// пришёл". It is dropped if there is no previous word or if that word already has a comma, as in
// "пришёл, короче,". Phrases are tried before single words, so "в общем," goes as a unit. The
// language test is exact: "EN" gets the Russian lists, which remove "ну" and leave "um".
TEST(FillerRemoval, RemovesFillersAndKeepsTheirCommasWhereTheyMatter) {
    struct Case {
        const char* name;
        std::string text;
        std::string language;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"filler with comma at the start loses both", "Ну, я пришёл", "ru", "я пришёл"},
        {"filler in the middle hands its comma back", "я короче, пришёл", "ru", "я, пришёл"},
        {"no doubled comma when the word before has one", "Я пришёл, короче, домой", "ru", "Я пришёл, домой"},
        {"phrase removed when its words stand together", "я как бы пришёл", "ru", "я пришёл"},
        {"phrase words apart stay", "как я пришёл бы", "ru", "как я пришёл бы"},
        {"phrase before word at one position", "в общем, всё", "ru", "всё"},
        {"english lists for en", "So I think, um, we should ну", "en", "I think, we should ну"},
        {"english phrase", "it is, you know, fine", "en", "it is, fine"},
        {"upper-case EN selects the russian lists", "um ну да", "EN", "um да"},
        {"nothing to remove keeps the text as it was", "я\nпришёл", "ru", "я\nпришёл"},
        {"all fillers", "ну вот", "ru", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextCleanupSettings s;
        s.filler_removal_enabled = true;
        EXPECT_EQ(remove_fillers(c.text, c.language, s), c.expected);
    }
}

TEST(FillerRemoval, DisabledOrFallbackLanguage) {
    TextCleanupSettings off;
    // The double space survives, so a disabled step does not even rejoin the words.
    EXPECT_EQ(remove_fillers("ну  вот", "ru", off), "ну  вот");

    // No recognised language and "auto" transcription: the `language` setting decides.
    TextCleanupSettings on;
    on.filler_removal_enabled = true;
    on.language = "en";
    LogCapture logs;
    // "auto" is passed as the recognised code and transcribe_language is "auto" by default, so the
    // language falls through to "en". With the default "ru", the word "um" would have stayed.
    EXPECT_EQ(remove_fillers("um hello", "auto", on), "hello");
    EXPECT_TRUE(logs.has(log::Level::Info, kTarget, "Filler removal: 1 fillers removed"));
}

// A line is split at its first "=>", so "a => b => c" replaces "a" with "b => c". The left side
// becomes lower-case words without punctuation, and a rule with no words left is refused, as with
// "- =>". An empty right side is valid and means deletion.
TEST(ParseReplacementRule, SkipsMalformedLines) {
    struct Case {
        std::string line;
        bool parsed;
        std::vector<std::string> from_words;
        std::string to;
    };
    const std::vector<Case> cases = {
        {"New York => NYC", true, {"new", "york"}, "NYC"},
        {"   => nothing before", false, {}, ""},
        {"no arrow here", false, {}, ""},
        {"a => b => c", true, {"a"}, "b => c"},
        {"- => dash only", false, {}, ""},
        {"Hello, - world! =>", true, {"hello", "world"}, ""},
        {"ПРИВЕТ=>  Здравствуйте  ", true, {"привет"}, "Здравствуйте"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto rule = parse_replacement_rule(c.line);
        // A fatal check, because the lines below dereference the rule; a mismatch ends the whole
        // test, including the cases still to come.
        ASSERT_EQ(rule.has_value(), c.parsed);
        if (!rule) continue;
        EXPECT_EQ(rule->from_words, c.from_words);
        EXPECT_EQ(rule->to, c.to);
    }
}

// Rules with more words are tried first, and rules of equal length keep their line order, so "cat
// => dog" beats the later "cat => mouse". Matching uses lower-case cores, and the punctuation
// after the last matched word is put back: "new york." becomes "NYC.". On deletion that
// punctuation moves to the previous word, under the same limits as for fillers.
TEST(TextReplacements, AppliesRulesLongestFirst) {
    struct Case {
        const char* name;
        std::string rules;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"two-word rule wins whatever the line order", "york => Yorkshire\nnew york => NYC", "i love new york.",
         "i love NYC."},
        {"case and punctuation ignored, punctuation kept", "new york => NYC", "I love New York!", "I love NYC!"},
        {"empty right side deletes and hands punctuation back", "плохой =>", "это тест плохой, да", "это тест, да"},
        {"empty right side at the start drops the punctuation", "эй =>", "эй, ты", "ты"},
        {"no doubled punctuation on delete", "вот =>", "да, вот, так", "да, так"},
        {"crlf lines", "a => 1\r\nb => 2\r\n", "a b c", "1 2 c"},
        {"same length keeps line order", "cat => dog\ncat => mouse", "cat", "dog"},
        {"no match keeps the text as it was", "x => y", "a\n b", "a\n b"},
        {"replacement may hold spaces", "brb => be right back", "brb.", "be right back."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextCleanupSettings s;
        s.text_replacements = c.rules;
        EXPECT_EQ(apply_text_replacements(c.text, s), c.expected);
    }
}

TEST(TextReplacements, BlankSettingOrNoRulesLeaveTextAlone) {
    // Blank settings and lines without an arrow both yield no rules, and the text keeps its double
    // space and newline.
    for (const std::string rules : {"", "  \n\t", "no arrows\nat all"}) {
        SCOPED_TRACE(rules);
        TextCleanupSettings s;
        s.text_replacements = rules;
        EXPECT_EQ(apply_text_replacements("a  b\nc", s), "a  b\nc");
    }
    TextCleanupSettings s;
    s.text_replacements = "a => b";
    LogCapture logs;
    EXPECT_EQ(apply_text_replacements("a a", s), "b b");
    // The count is of places replaced, not of rules: one rule matched twice here.
    EXPECT_TRUE(logs.has(log::Level::Info, kTarget, "Text replacements: 2 applied"));
}

// Spoken marks become symbols whose kind decides the spacing. An opening bracket takes a space
// before it and none after, a newline has none on either side, and the other marks attach to the
// word on their left, so "ten percent dash fine" gives "ten%— fine". Punctuation written on the
// spoken word itself is discarded: "comma," yields one comma. Text with no spoken mark is returned
// unchanged, spacing included.
TEST(VoicePunctuation, SpokenMarksAttachWithTheirSpacingRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string language;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"comma and two-word full stop", "hello comma world full stop", "en", "hello, world."},
        {"new line has no space on either side", "one new line two", "en", "one\ntwo"},
        {"new paragraph", "one new paragraph two", "en", "one\n\ntwo"},
        {"parentheses", "call open paren maybe close paren now", "en", "call (maybe) now"},
        {"period after a written full stop is not doubled", "done. period", "en", "done."},
        {"spoken mark alone", "comma", "en", ","},
        {"spoken word's own punctuation dropped", "yes comma, no", "en", "yes, no"},
        {"dash and percent", "ten percent dash fine", "en", "ten%— fine"},
        {"language code compared ignoring ascii case", "a COMMA b", "EN", "a, b"},
        {"russian tables", "привет запятая мир точка как дела знак вопроса", "ru", "привет, мир. как дела?"},
        {"russian new line", "раз новая строка два", "ru", "раз\nдва"},
        {"english words stay in russian", "a comma b", "ru", "a comma b"},
        {"nothing spoken keeps spacing", "a  b\nc", "en", "a  b\nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextCleanupSettings s;
        s.voice_punctuation_enabled = true;
        EXPECT_EQ(apply_voice_punctuation(c.text, c.language, s), c.expected);
    }
}

TEST(VoicePunctuation, DisabledAndCounted) {
    EXPECT_EQ(apply_voice_punctuation("a comma b", "en", TextCleanupSettings{}), "a comma b");
    TextCleanupSettings s;
    s.voice_punctuation_enabled = true;
    LogCapture logs;
    EXPECT_EQ(apply_voice_punctuation("done. period", "en", s), "done.");
    // The spoken "period" is counted although the text already ended in a full stop and gained no
    // second one, so the number tells how many marks were recognised, not how many characters were
    // added.
    EXPECT_TRUE(logs.has(log::Level::Info, kTarget, "Voice punctuation: 1 symbol(s) inserted"));
}

// The mark is appended to the output in place. An opening bracket gets a space unless the output
// is empty or ends in a newline or another "(". A comma first removes trailing spaces, a full stop
// is not doubled, and newlines go on as they are, leaving a space before them.
TEST(PushPunctuationMark, SpacingRules) {
    struct Case {
        std::string output;
        std::string mark;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"word", "(", "word ("}, {"word\n", "(", "word\n("}, {"", "(", "("},       {"(", "(", "(("},
        {"word  ", ",", "word,"}, {"word.", ".", "word."},  {"word", "\n", "word\n"}, {"word ", "\n\n", "word \n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + "|" + c.mark);
        std::string out = c.output;
        push_punctuation_mark(out, c.mark);
        EXPECT_EQ(out, c.expected);
    }
}

// A capital is due at the start of the text and after ".", "?" or "!". White space leaves it
// pending, while a digit or a quotation mark cancels it: "2 apples" keeps its small "a". One
// letter may become two, as "ß" becomes "SS", so the result can be longer than the input. The lone
// "i" is raised only for the exact code "en", and not when an apostrophe follows.
TEST(Capitalization, SentenceStartsAndEnglishI) {
    struct Case {
        const char* name;
        std::string text;
        std::string language;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"three sentences", "hello. how are you? fine.", "ru", "Hello. How are you? Fine."},
        {"digit then full stop", "item 1. next", "ru", "Item 1. Next"},
        {"quotation mark cancels", "he said. \"quoted\"", "ru", "He said. \"quoted\""},
        {"line breaks and spacing kept", "one\n  two!\tthree", "ru", "One\n  Two!\tThree"},
        {"cyrillic", "привет. как дела", "ru", "Привет. Как дела"},
        {"full upper-case mapping", "ßtraße", "de", "SStraße"},
        {"lone i with punctuation", "yes i, and i. ok", "en", "Yes I, and I. Ok"},
        {"i continuing after an apostrophe unchanged", "so i'm here", "en", "So i'm here"},
        {"english i only for exactly en", "да i", "ru", "Да i"},
        {"upper-case EN is not english", "so i", "EN", "So i"},
        {"leading digit", "2 apples", "en", "2 apples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextCleanupSettings s;
        EXPECT_EQ(apply_capitalization(c.text, c.language, s), c.expected);
    }
    TextCleanupSettings off;
    off.auto_capitalize_enabled = false;
    // The switch covers both rules: neither the sentence start nor the English "i" changes.
    EXPECT_EQ(apply_capitalization("hello. i", "en", off), "hello. i");
}

}  // namespace
}  // namespace brimvale::engine::word_correction
