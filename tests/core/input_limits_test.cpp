// Limits on what enters the program: JSON nesting at every door, URL
// credentials masked wherever settings are shown, and log lines cut.

#include "json_limits.hpp"
#include "log.hpp"
#include "settings_json.hpp"
#include "support/log_capture.hpp"
#include "url_credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimvale::testing {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    const struct {
        const char* what;
        std::string text;
        bool within;
    } cases[] = {
        {"64 levels", nested(kMaxJsonDepth), true},
        {"65 levels", nested(kMaxJsonDepth + 1), false},
        {"objects count too", "{\"a\":" + nested(kMaxJsonDepth) + "}", false},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '[') + "\"]", true},
        {"escaped backslash closes it", "[\"\\\\\"" + nested(kMaxJsonDepth) + "]", false},
        {"closers never go below zero", "]]]]" + nested(kMaxJsonDepth), true},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json_depth_within(c.text), c.within);
    }
}

TEST(JsonDepth, DeepDocumentsAreRefusedAtTheDoorWithoutBeingBuilt) {
    // A request this deep once overflowed the stack in nlohmann's recursive
    // copies; it must be refused before any value is built.
    EXPECT_TRUE(parse_json_or_discarded("{\"cmd\":\"x\",\"args\":" + nested(200'000) + "}").is_discarded());
    const auto setting = settings_json::parse("{\"hotkey_combination\":" + nested(40'000) + "}");
    ASSERT_FALSE(setting);
    EXPECT_EQ(setting.error(), "JSON nested deeper than 64 levels");
    EXPECT_TRUE(settings_json::parse("{\"a\":" + nested(kMaxJsonDepth - 1) + "}"));
}

TEST(UrlCredentials, PasswordsAndSecretQueryValuesAreMasked) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://user:pass@host:8000/x", "http://user:****@host:8000/x"},
        {"https://user@host/", "https://user@host/"},
        {"https://a:b@c@host/p?q=1", "https://a:****@host/p?q=1"},
        {"https://api.example/v1?token=abc&model=x", "https://api.example/v1?token=****&model=x"},
        {"https://h/?API_KEY=k#frag", "https://h/?API_KEY=****#frag"},
        {"https://h/?tokens=k&key=", "https://h/?tokens=k&key="},
        {"https://h/path@x", "https://h/path@x"},
        {"not a url ?token=z", "not a url ?token=****"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_credentials::mask_url_credentials(c.url), c.shown);
    }
}

TEST(UrlCredentials, MaskedUrlWrittenBackKeepsTheStoredOne) {
    const std::string stored = "http://user:pass@host/?token=t";
    const std::string shown = url_credentials::mask_url_credentials(stored);
    EXPECT_EQ(url_credentials::keep_stored_url_if_masked(shown, stored), stored);
    EXPECT_EQ(url_credentials::keep_stored_url_if_masked("http://user:new@host/", stored), "http://user:new@host/");
    EXPECT_EQ(url_credentials::keep_stored_url_if_masked("http://plain/", "http://plain/"), "http://plain/");
}

TEST(LogLines, LongMessagesAreCutAndSayHowMuch) {
    LogCapture logs;
    const std::string name(5'000'000, 'n');
    log::warn("brimvale_lib::commands", "Blocked unauthorized command: {}", name);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LT(records[0].message.size(), 20'000u);
    EXPECT_NE(records[0].message.find("bytes cut)"), std::string::npos);

    // A cut never splits a UTF-8 character.
    std::string cyrillic = "x";
    for (int i = 0; i < 10'000; ++i) cyrillic += "\xD0\xB6";
    log::warn("brimvale_lib::commands", "{}", cyrillic);
    const auto cut = logs.records().back().message;
    const auto kept = cut.substr(0, cut.find("…"));
    EXPECT_EQ((kept.size() - 1) % 2, 0u) << "whole two-byte characters after the leading x";
}

}  // namespace
}  // namespace brimvale::testing
