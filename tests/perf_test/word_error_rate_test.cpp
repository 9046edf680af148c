// The word error rate and the normalisation of words it scores.

#include "perf_test/bench_records.hpp"
#include "perf_test/word_error_rate.hpp"

#include <gtest/gtest.h>

namespace brimvale::perf_test {
namespace {

TEST(WordErrorRate, ScoresWordEditsOverTheReferenceLength) {
    struct Case {
        const char* reference;
        const char* hypothesis;
        float wer;
    };
    // The capitals carry no punctuation, so a rate of 0 shows that both sides become the same
    // words. The built-in text goes in through data() as a C string, which needs a terminating
    // null.
    const std::string upper_reference = "AND SO MY FELLOW AMERICANS ASK NOT WHAT YOUR COUNTRY CAN DO FOR YOU ASK "
                                        "WHAT YOU CAN DO FOR YOUR COUNTRY";
    // The rate is word edits divided by reference words, so it can pass 1: "red fox" against five
    // words is 3 insertions over 2, or 1.5. An empty reference has no length to divide by: it
    // gives 0 against nothing and 1 against "word".
    const std::vector<Case> cases = {
        {"Hello, World!", "hello world", 0.0f},
        {kBuiltinClipReference.data(), upper_reference.c_str(), 0.0f},
        {"one two three four five", "", 1.0f},
        {"one two three four five", "?! … —", 1.0f},
        {"", "", 0.0f},
        {"...", "word", 1.0f},
        {"red fox", "red fox jumps over dogs", 1.5f},
        {"ёлка", "елка", 1.0f},
        {"a b c d", "a x c", 0.5f},  // one substitution, one deletion
        {"b c", "a b c", 0.5f},      // one insertion
        {"İstanbul 2024", "istanbul 2024", 0.0f},
        {"rock'n'roll", "rock n roll", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reference) + " | " + c.hypothesis);
        EXPECT_FLOAT_EQ(word_error_rate(c.reference, c.hypothesis), c.wer);
        // The distance does not depend on which list is longer.
        if (c.wer == 0.0f) {
            // Only a rate of 0 survives the swap, because the divisor changes with the reference:
            // "red fox" as the hypothesis would give 3 / 5.
            EXPECT_FLOAT_EQ(word_error_rate(c.hypothesis, c.reference), 0.0f);
        }
    }
}

TEST(WordErrorRate, NormalisesCaseAndPunctuationButNothingElse) {
    // The byte \xff is not valid UTF-8 and splits words like a space, while accents and ё are
    // kept.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Hello, World!", {"hello", "world"}},
        {"don't", {"don", "t"}},
        {"well-known", {"well", "known"}},
        {"a\u00A0b\u3000c\u2009d\te\u0085f", {"a", "b", "c", "d", "e", "f"}},
        {"Ёлка ÉCOLE 42", {"ёлка", "école", "42"}},
        {"x\xff y", {"x", "y"}},
        {"  ", {}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(normalize_words(text), words) << text;
}

}  // namespace
}  // namespace brimvale::perf_test
