/*
 * Checks the policy text a page is served under: the stored directives, what serving adds to them,
 * and the nonce generator. Serving takes a policy, a list of hashes, the page's HTML and a nonce
 * maker, and returns the rewritten HTML with the policy that matches it. Two tests pass a nonce
 * maker of their own so that the expected texts are fixed; the last one draws real nonces.
 */
#include "page_context/content_security_policy.hpp"

#include <gtest/gtest.h>

namespace brimvale::page_context {
namespace {

constexpr std::string_view kStoredPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' blob:; "
    "connect-src 'self' ipc: brimvale: https://api.openai.com https://stt.api.cloud.yandex.net; "
    "frame-src 'none'; object-src 'none'";

TEST(ContentSecurityPolicy, StoredPolicyHasItsDirectivesInOrder) {
    EXPECT_EQ(content_security_policy(), kStoredPolicy);
}

TEST(ContentSecurityPolicy, ServedPageGetsScriptHashesAndOneFreshNonce) {
    const std::vector<CspHash> hashes{
        {CspHashKind::Script, "'sha256-AAA='"},
        {CspHashKind::Style, "'sha256-SSS='"},
        {CspHashKind::Script, "'sha256-BBB='"},
    };
    const std::string html = "<script nonce=\"__BRIMVALE_SCRIPT_NONCE__\">a()</script>"
                             "<script nonce=\"__BRIMVALE_SCRIPT_NONCE__\">b()</script><style>p{}</style>";
    // Counts the maker's calls. Both placeholders must get the same nonce, since the policy names
    // just one; a second call would leave a script that the policy does not cover.
    int made = 0;
    const auto served = serve_page_under_policy(content_security_policy(), hashes, html, [&] {
        ++made;
        return std::string("n0nce");
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(served.html, "<script nonce=\"n0nce\">a()</script><script nonce=\"n0nce\">b()</script><style>p{}</style>");
    // Style hashes stay out: one would switch off 'unsafe-inline' for styles.
    EXPECT_EQ(served.policy,
              "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'nonce-n0nce'; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
              "media-src 'self' blob:; "
              "connect-src 'self' ipc: brimvale: https://api.openai.com https://stt.api.cloud.yandex.net; "
              "frame-src 'none'; object-src 'none'");
}

// With no placeholder in the page, the maker's "unused" must show up in neither the HTML nor the
// policy. The doubled space, the space before a semicolon and the empty directives all vanish from
// the rebuilt text.
TEST(ContentSecurityPolicy, PageWithoutPlaceholdersGetsNoNonceAndOddSpacingIsNormalised) {
    const std::vector<CspHash> hashes{{CspHashKind::Script, "'sha256-AAA='"}};
    const auto served = serve_page_under_policy("default-src  'self' ;script-src 'self';;", hashes, "<p>x</p>",
                                                [] { return std::string("unused"); });
    EXPECT_EQ(served.html, "<p>x</p>");
    EXPECT_EQ(served.policy, "default-src 'self'; script-src 'self' 'sha256-AAA='");
}

TEST(ContentSecurityPolicy, NoncesAreFreshHexadecimal) {
    const auto first = random_nonce();
    const auto second = random_nonce();
    EXPECT_NE(first, second);
    // 32 hexadecimal digits carry 16 bytes, or 128 bits.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::page_context
