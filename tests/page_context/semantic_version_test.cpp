/*
 * Checks that version texts parse strictly and compare by semantic-version precedence. Ordering
 * tests go through a small helper that parses first, while the refusal test calls the parser
 * directly and expects an empty optional.
 */
#include "page_context/semantic_version.hpp"

#include <gtest/gtest.h>

namespace brimvale::page_context {
namespace {

// A text that fails to parse is reported but does not stop the test: the default version stands
// in, so the remaining pairs are still compared.
SemanticVersion v(std::string_view text) {
    auto parsed = SemanticVersion::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, PrecedenceFollowsTheRules) {
    // Each is below the next.
    const std::vector<std::string_view> ascending = {
        "0.0.9",         "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta",
        "0.1.0-beta.2",  "0.1.0-beta.11", "0.1.0-rc.1",   "0.1.0",            "0.1.1",
        "0.2.0",         "0.10.0",       "1.0.0",         "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
        // Numeric identifiers compare as numbers, so beta.2 is below beta.11, though as text "11"
        // sorts first.
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1]));
    }
    EXPECT_EQ(v("0.1.0+build.5"), v("0.1.0"));
    const auto plain = v("0.1.0");
    EXPECT_EQ(plain.major, 0u);
    EXPECT_EQ(plain.minor, 1u);
    EXPECT_EQ(plain.patch, 0u);
    EXPECT_TRUE(plain.pre_release.empty());
    EXPECT_TRUE(plain.build.empty());
}

TEST(SemanticVersion, MalformedTextsAreRefused) {
    // 18446744073709551616 is 2^64, one past the largest major number accepted above.
    for (const std::string_view text : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.0-", "0.1.0-01", "0.1.0+", "0.1.0-a..b",
                                        "v0.1.0", "0.1.x", "0.1.0-é", "18446744073709551616.0.0", " 0.1.0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SemanticVersion::parse(text), std::nullopt);
    }
}

}  // namespace
}  // namespace brimvale::page_context
