/*
 * Checks what clean_llm_output returns and logs for an answer, given the input that the answer was
 * made from. One table covers answers that are cleaned and answers that are dropped in favour of
 * the input. A second test covers the length limit, which grows with the input, and a third checks
 * that the warnings quote neither text. The log is captured because getting the input back does
 * not tell why the answer was turned down.
 */
#include "engine/api_engines/llm/llm_output_cleaning.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale::engine::api_engines::llm {
namespace {

using brimvale::testing::LogCapture;

constexpr auto kNoAnswer = "LLM output had no answer after stripping reasoning (<think>…) — keeping original";
constexpr auto kResidue = "LLM output still had control/reasoning residue after stripping — keeping original";

// NoAnswer and Residue both expect the input back and differ only in the warning they expect.
enum class Outcome { Answer, NoAnswer, Residue };

TEST(LlmOutputCleaning, AnswersAreStrippedOrFallBackToTheInput) {
    // Nine characters long, which is the 9c in the expected info line below; another text here
    // needs that line changed too.
    const std::string input = "the input";
    struct Case {
        const char* name;
        std::string answer;
        Outcome outcome;
        std::string cleaned;  // for Outcome::Answer
    };
    // Some rows pin a choice. With several closing tags the cut comes after the one furthest
    // right, so " first " goes as well and "last" remains. An opening tag in capitals still counts
    // as unclosed reasoning, while "</Think>" is not cut at and ends as residue. In the control
    // bytes row the literal is split after \x07, because a hex escape would otherwise take the F
    // of "Fine" as another digit.
    const std::vector<Case> cases = {
        {"plain answer, trimmed", "  Hello there.\n", Outcome::Answer, "Hello there."},
        {"think block closed", "<think>a</think>\n\nHello", Outcome::Answer, "Hello"},
        {"furthest closing tag wins", "<think>x</think> first <thinking>y</thinking> last", Outcome::Answer, "last"},
        {"reasoning tag closed later than think", "a</think>b</reasoning> c", Outcome::Answer, "c"},
        {"never closed", "<think>still thinking", Outcome::NoAnswer, ""},
        {"opening tag in capitals", "<THINKING>plan", Outcome::NoAnswer, ""},
        {"closing tag in another case", "x </Think> y", Outcome::Residue, ""},
        {"control token dropped", "Sentence.<|im_end|>", Outcome::Answer, "Sentence."},
        {"control tokens inside", "<|start|>A<|sep|>B", Outcome::Answer, "AB"},
        {"stray opening token", "text <| more", Outcome::Residue, ""},
        {"channelled output", "<|channel|>final<|message|>Hi", Outcome::NoAnswer, ""},
        {"channel marker anywhere", "Fine answer <|channel", Outcome::NoAnswer, ""},
        {"data markers", "<dictation>\nText\n</dictation>", Outcome::Answer, "Text"},
        {"fence with language tag", "```text\nline of text\n```", Outcome::Answer, "line of text"},
        {"fence on one line", "```inline```", Outcome::Answer, "inline"},
        {"closing fence alone stays", "text\n```", Outcome::Answer, "text\n```"},
        {"empty fence pair", "```\n```", Outcome::NoAnswer, ""},
        {"only a think block", "<think>a</think>   ", Outcome::NoAnswer, ""},
        {"empty answer", " \n ", Outcome::NoAnswer, ""},
        {"think residue after the cut", "</think>ok <think", Outcome::Residue, ""},
        {"control bytes and overrides dropped", "\x1b[2J\x1b]0;owned\x07" "Fine\u202e\r\nline\u2069\tend\x7f",
         Outcome::Answer, "[2J]0;ownedFine\nline\tend"},
        {"nothing but control bytes", "\x1b\x07\u202e", Outcome::NoAnswer, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the counts below belong to this case alone.
        LogCapture log;
        const std::string result = clean_llm_output(c.answer, input);
        switch (c.outcome) {
            case Outcome::Answer:
                EXPECT_EQ(result, c.cleaned);
                // size() counts bytes, which equals characters here because the cleaned texts in
                // the table are plain ASCII.
                EXPECT_EQ(log.count(log::Level::Info, "[LLM] post-process: 9c -> " + std::to_string(c.cleaned.size()) + "c"), 1u);
                break;
            case Outcome::NoAnswer:
                EXPECT_EQ(result, input);
                EXPECT_EQ(log.count(log::Level::Warn, kNoAnswer), 1u);
                break;
            case Outcome::Residue:
                EXPECT_EQ(result, input);
                EXPECT_EQ(log.count(log::Level::Warn, kResidue), 1u);
                break;
        }
        // Rules out a second line of another kind, such as both warnings for one answer.
        EXPECT_EQ(log.records().size(), 1u) << "one line per answer";
    }
}

TEST(LlmOutputCleaning, AnswerFarLongerThanTheInputIsDiscarded) {
    const std::string input = "ten chars!";  // 4 × 10 + 300 = 340 characters allowed
    {
        LogCapture log;
        EXPECT_EQ(clean_llm_output(std::string(341, 'a'), input), input);
        EXPECT_EQ(log.count(log::Level::Warn,
                            "LLM output (341 chars) implausibly larger than input (10 chars) — discarding (likely "
                            "instruction-following), keeping original"),
                  1u);
    }
    // The limit itself still passes; only the 341st character tips the answer over.
    EXPECT_EQ(clean_llm_output(std::string(340, 'a'), input), std::string(340, 'a'));
    // Characters, not bytes: 340 Cyrillic letters are 680 bytes and still pass.
    std::string cyrillic;
    for (int i = 0; i < 340; ++i) cyrillic += "ж";
    EXPECT_EQ(clean_llm_output(cyrillic, input), cyrillic);
    // The count is taken after cleaning: a long think block does not count.
    EXPECT_EQ(clean_llm_output("<think>" + std::string(5000, 'x') + "</think>short", input), "short");
}

TEST(LlmOutputCleaning, WarningsNeverQuoteTheTexts) {
    // The three calls reach the three different warnings: unclosed reasoning, residue, and length,
    // where the 13-character input allows 4 × 13 + 300 = 352.
    LogCapture log;
    clean_llm_output("<think>secret plan", "private words");
    clean_llm_output("leak <| private", "private words");
    clean_llm_output(std::string(2000, 'q'), "private words");
    // Without this count an empty log would let the loop below pass without checking a line.
    ASSERT_EQ(log.records().size(), 3u);
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.message.find("private"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("qqq"), std::string::npos) << r.message;
    }
}

}  // namespace
}  // namespace brimvale::engine::api_engines::llm
