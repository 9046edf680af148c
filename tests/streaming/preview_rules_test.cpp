// The live preview's pure rules: pace, quiet gate, shown text and prompt, and
// how committed words arise from the agreement of consecutive ticks.
#include "engine/streaming/preview_rules.hpp"
#include "engine/streaming/preview_transcript.hpp"
#include "engine/transcription/word_prefix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brimvale::engine::streaming {
namespace {

// Gives the words evenly spaced times: the first ends at `step`, the second at twice that, and so
// on. The units are hundredths of a second, so the default 50 puts the ends at 500, 1000, 1500 ms
// in the committed words.
std::vector<PreviewWord> words(const std::vector<std::string>& texts, std::int64_t step = 50) {
    std::vector<PreviewWord> out;
    std::int64_t t = 0;
    for (const auto& text : texts) out.push_back({text, t += step});
    return out;
}

TEST(PreviewRules, NextIntervalIsOneAndAHalfLatencyNeverBelowHalfASecond) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Halves are cut off: 333 gives 499, which the floor lifts to 500, while 334 gives exactly 501
    // and 1001 gives 1501. The last two pairs sit on either side of the overflow of latency * 3:
    // max / 3 * 3 still fits, one more does not and must answer max instead of wrapping to a short
    // interval.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 500}, {300, 500}, {333, 500}, {334, 501}, {600, 900}, {1001, 1501}, {max / 3, max / 3 * 3 / 2}, {max / 3 + 1, max},
    };
    for (const auto& [latency, interval] : cases) {
        EXPECT_EQ(next_preview_interval_ms(latency), interval) << "latency " << latency;
    }
}

TEST(PreviewRules, QuietThresholdFollowsTheNoiseFloorDownOnly) {
    struct Case {
        float floor_db;
        float threshold;
    };
    // Below the cap the threshold is the floor as an amplitude, 10^(dB/20): -60 dB gives 0.001 and
    // -80 dB gives 0.0001. At -50 dB that would be about 0.0032, so the cap of 0.002 holds there
    // and for louder floors.
    for (const Case c : {Case{0.0f, 0.002f}, Case{-40.0f, 0.002f}, Case{-50.0f, 0.002f}, Case{-60.0f, 0.001f},
                         Case{-80.0f, 0.0001f}}) {
        EXPECT_NEAR(quiet_threshold(c.floor_db), c.threshold, 1e-7) << c.floor_db << " dB";
    }
}

TEST(PreviewRules, DisplayTailShowsTheLastSixHundredCharactersFromAWordStart) {
    EXPECT_EQ(preview_display_tail(""), "");
    const std::string exact(600, 'a');
    EXPECT_EQ(preview_display_tail(exact), exact);
    // 700 characters: the cut lands inside "bbb…", which is dropped up to its space.
    const std::string long_text = std::string(150, 'b') + " " + std::string(300, 'c') + " " + std::string(248, 'd');
    EXPECT_EQ(preview_display_tail(long_text), std::string(300, 'c') + " " + std::string(248, 'd'));
    // No space in the tail: it stays whole.
    EXPECT_EQ(preview_display_tail(std::string(700, 'e')), std::string(600, 'e'));
    // Counted in characters, not bytes.
    std::string cyrillic;
    for (int i = 0; i < 650; ++i) cyrillic += "ж";
    // The last 600 characters are all "ж", two bytes each in UTF-8, hence 1200 bytes. A cut by
    // bytes would keep only half as many.
    EXPECT_EQ(preview_display_tail("а " + cyrillic).size(), 600u * 2);
}

TEST(PreviewRules, PromptIsCustomWordsThenTheCommittedTail) {
    // 250 characters without a space: only the last 200 fit the prompt, which drops the x part and
    // 0 of the y part.
    const std::string long_text = std::string(50, 'x') + std::string(200, 'y');
    struct Case {
        std::string committed;
        std::string custom;
        std::string prompt;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"hello there", "", "hello there"},
        {"", "Brimvale, Kubernetes", "Brimvale, Kubernetes"},
        {"hello there", "Brimvale", "Brimvale hello there"},
        {long_text, "", std::string(200, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_prompt(c.committed, c.custom), c.prompt) << c.committed;
}

TEST(PreviewRules, WordsAgreeWithoutCaseAndSurroundingPunctuation) {
    EXPECT_EQ(transcription::trim_non_alphanumeric("«Привет»,"), "Привет");
    EXPECT_EQ(transcription::trim_non_alphanumeric("..."), "");
    EXPECT_EQ(transcription::common_word_prefix_len({"Hello,", "World"}, {"hello", "world!", "again"}), 2u);
    // Both dashes trim to nothing, yet they still count as one agreeing word; the prefix ends at
    // "a" against "b".
    EXPECT_EQ(transcription::common_word_prefix_len({"—", "a"}, {"—", "b"}), 1u);
}

TEST(PreviewTranscript, WordsAreCommittedOnceTwoTicksAgree) {
    PreviewTranscript t;
    // The first tick has nothing to agree with.
    EXPECT_EQ(t.apply_tick(words({"Hello,", "world"})), "Hello, world");
    EXPECT_EQ(t.committed_text(), "");
    // The second agrees on both (case and punctuation aside): they commit with
    // the second tick's spelling, and its new word stays pending.
    EXPECT_EQ(t.apply_tick(words({"hello", "world", "how"}, 60)), "how");
    EXPECT_EQ(t.committed_text(), "hello world");
    // The times come from the second tick as well: its step of 60 puts the ends at 600 and 1200
    // ms, where the first tick had 500 and 1000.
    EXPECT_EQ(t.committed_words(), (std::vector<PreviewWord>{{"hello", 600}, {"world", 1200}}));
    // A tick that changes its mind about a committed word commits nothing
    // more, and nothing committed is taken back.
    EXPECT_EQ(t.apply_tick(words({"yellow", "world", "how", "are"})), "how are");
    EXPECT_EQ(t.apply_tick(words({"hello", "world", "how", "are"})), "how are");
    EXPECT_EQ(t.committed_text(), "hello world");
    EXPECT_EQ(t.apply_tick(words({"hello", "world", "how", "are", "you"})), "you");
    EXPECT_EQ(t.committed_text(), "hello world how are");
}

TEST(PreviewTranscript, DifferentFirstWordsCommitNothing) {
    PreviewTranscript t;
    t.apply_tick(words({"one", "two", "three"}));
    // Agreement is a common prefix: "two" and "three" match but stand behind a mismatch, so they
    // stay pending.
    EXPECT_EQ(t.apply_tick(words({"won", "two", "three"})), "won two three");
    EXPECT_EQ(t.committed_text(), "");
}

TEST(PreviewTranscript, NegativeWordTimesCountFromTheWindowStart) {
    PreviewTranscript t;
    t.apply_tick({{"a", -5}});
    t.apply_tick({{"a", -5}});
    EXPECT_EQ(t.committed_words(), (std::vector<PreviewWord>{{"a", 0}}));
}

TEST(PreviewTranscript, CommittedWordsAreCutBackPastTheCap) {
    PreviewTranscript t;
    std::vector<std::string> texts;
    // Words w0 to w512: cutting back leaves the newest 256, w257 to w512, and the committed text
    // has to shrink along with the list.
    for (int i = 0; i < 513; ++i) texts.push_back("w" + std::to_string(i));
    t.apply_tick(words(texts));
    t.apply_tick(words(texts));
    ASSERT_EQ(t.committed_words().size(), kCommittedKeep);
    EXPECT_EQ(t.committed_words().front().text, "w257");
    EXPECT_EQ(t.committed_text().rfind("w257 w258 ", 0), 0u);
    // The text ends right after the four characters of "w512", with no trailing space.
    EXPECT_EQ(t.committed_text().size(), t.committed_text().rfind("w512") + 4);
}

TEST(PreviewTranscript, LongWindowsMoveBehindCommittedWordsOrToTheirLastPart) {
    struct Case {
        const char* name;
        std::vector<std::string> committed;  // agreed on by two ticks, 500 ms apart
        std::uint64_t window_ms;
        std::optional<std::uint64_t> new_start;
        std::size_t committed_in_window;
    };
    // A window of 15 s stays whatever is committed. At 20 s it moves to the end of the last but
    // one committed word, 1000 ms for "b", which leaves "c" inside it; a single committed word
    // gives no such place. At 31 s the window moves anyway, keeping its last 15 s: 31000 - 15000 =
    // 16000.
    const std::vector<Case> cases = {
        {"short window", {"a", "b", "c"}, 15'000, std::nullopt, 3},
        {"20 s, one committed word", {"a"}, 20'000, std::nullopt, 1},
        {"31 s, one committed word", {"a"}, 31'000, 16'000, 0},
        {"20 s, three committed words", {"a", "b", "c"}, 20'000, 1'000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewTranscript t;
        t.apply_tick(words(c.committed));
        t.apply_tick(words(c.committed));
        EXPECT_EQ(t.trim_window(c.window_ms), c.new_start);
        EXPECT_EQ(t.committed_in_window(), c.committed_in_window);
        // A move forgets the previous tick, whose words were counted from the old window start and
        // can't be compared with the next tick's.
        EXPECT_EQ(t.previous_words().empty(), c.new_start.has_value());
    }
}

TEST(PreviewTranscript, AfterATrimTheLastCommittedWordIsNotCommittedAgain) {
    PreviewTranscript t;
    t.apply_tick(words({"a", "b", "c"}));
    t.apply_tick(words({"a", "b", "c"}));  // ends at 500, 1000, 1500 ms
    ASSERT_EQ(t.trim_window(16'000), 1'000u);
    // The window now starts after "b": its first word is "c".
    t.apply_tick(words({"c", "d"}));
    // Both ticks agree on "c" and "d", but "c" is the one committed word still in the window, so
    // only "d" is added.
    EXPECT_EQ(t.apply_tick(words({"c", "d", "e"})), "e");
    EXPECT_EQ(t.committed_text(), "a b c d");
    // Word times are relative to the window: "d" ends 1000 ms into it, plus the window start of
    // 1000 ms.
    EXPECT_EQ(t.committed_words().back(), (PreviewWord{"d", 2'000}));
}

}  // namespace
}  // namespace brimvale::engine::streaming
