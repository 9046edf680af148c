// Limits on what enters the program: JSON nesting at every door, URL
// credentials masked wherever settings are shown, and log lines cut.

#include "json_limits.hpp"
#include "log/log.hpp"
#include "settings/settings_json.hpp"
#include "support/log_capture.hpp"
#include "settings/url_credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimvale::testing {
namespace {

using Json = nlohmann::json;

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

TEST(UrlCredentials, UserInformationAndEveryQueryAndFragmentValueAreMasked) {
    const struct {
        const char* what;
        const char* url;
        const char* shown;
    } cases[] = {
        {"user and password", "http://u:PASS@h/v1?api_key=K", "http://****@h/v1?api_key=****"},
        {"token as the user name", "http://TOKEN@h", "http://****@h"},
        {"port and path stay", "http://user:pass@host:8000/x", "http://****@host:8000/x"},
        {"last @ ends the user part", "https://a:b@c@host/p?q=1", "https://****@host/p?q=****"},
        {"upper-case scheme", "HTTPS://U:P@H/", "HTTPS://****@H/"},
        {"any query name", "https://h/x?client_secret=S&auth=A&pwd=P&X-Amz-Signature=Z&access-token=T",
         "https://h/x?client_secret=****&auth=****&pwd=****&X-Amz-Signature=****&access-token=****"},
        {"fragment", "https://h/cb#access_token=T&state=s", "https://h/cb#access_token=****&state=****"},
        {"query and fragment", "https://h/?a=1#b=2", "https://h/?a=****#b=****"},
        {"encoded name", "https://h/?%74oken=T", "https://h/?%74oken=****"},
        {"bare query value", "https://h/?SECRET", "https://h/?****"},
        {"scheme-less", "u:PASS@h/v1", "****@h/v1"},
        {"scheme-less with query", "h:9000/x?token=T", "h:9000/x?token=****"},
        {"network-path reference", "//u:p@h/", "//****@h/"},
        {"URL inside a query value", "h/x?next=http://a:b@c/", "h/x?next=****"},
        {"@ in the path is no user part", "https://h/path@x", "https://h/path@x"},
        {"empty parts stay empty", "https://@h/?key=&&#", "https://@h/?key=&&#"},
        {"nothing to hide", "http://127.0.0.1:9000/v1/", "http://127.0.0.1:9000/v1/"},
        {"not a URL", "not a url ?token=z", "not a url ?token=****"},
        {"empty", "", ""},
        {"leading space from a paste", " http://u:PASS@127.0.0.1:9", " http://****@127.0.0.1:9"},
        {"leading tab and new line", "\t\nhttps://TOKEN@h/", "\t\nhttps://****@h/"},
        {"one slash after the scheme", "http:/u:PASS@h/v1", "http:/****@h/v1"},
        {"backslashes after the scheme", "http:\\\\u:PASS@h", "http:\\\\****@h"},
        {"three slashes", "http:///u:PASS@h", "http:///****@h"},
        {"session id in the path", "https://h/app;jsessionid=J/x;v=1;bare", "https://h/app;jsessionid=****/x;v=****;****"},
        {"bot token in the path", "https://h/bot123456:AA-tok_en/getMe", "https://h/bot****/getMe"},
        {"a bot segment without a token stays", "https://h/bot/botany:x/bot12", "https://h/bot/botany:x/bot12"},
        {"a colon in a path segment stays", "https://h/v1/models/m:generateContent", "https://h/v1/models/m:generateContent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(url_credentials::mask_url_credentials(c.url), c.shown);
        const std::string shown = url_credentials::mask_url_credentials(c.url);
        EXPECT_EQ(url_credentials::restore_masked_credentials(shown, c.url), c.url) << "the shown form round-trips";
    }
    EXPECT_EQ(url_credentials::mask_url_credentials("https://u:p@h/?k=v", "[redacted]"),
              "https://[redacted]@h/?k=[redacted]");
}

TEST(UrlCredentials, MaskedPartsWrittenBackKeepTheStoredOnes) {
    const std::string stored = "http://u:p@h/v1?api_key=K&m=x&m=y#t=F";
    const struct {
        const char* what;
        const char* incoming;
        const char* kept;
    } cases[] = {
        {"shown form unchanged", "http://****@h/v1?api_key=****&m=****&m=****#t=****", stored.c_str()},
        {"path and host edited", "https://****@h2/v2?api_key=****&m=****&m=****",
         "https://u:p@h2/v2?api_key=K&m=x&m=y"},
        {"items reordered and one dropped", "http://****@h/?m=****&api_key=****", "http://u:p@h/?m=x&api_key=K"},
        {"new password typed", "http://u:new@h/v1?api_key=K2", "http://u:new@h/v1?api_key=K2"},
        {"a name the stored URL lacks", "http://****@h/?token=****", "http://u:p@h/?token=****"},
        {"no credentials sent", "http://h/v1", "http://h/v1"},
    };
    // Path-borne parts come back from the segment at the same place.
    EXPECT_EQ(url_credentials::restore_masked_credentials("https://h2/bot****/send;sid=****",
                                                          "https://h/bot1:T/send;sid=S"),
              "https://h2/bot1:T/send;sid=S");
    EXPECT_EQ(url_credentials::restore_masked_credentials("https://h/x/bot****", "https://h/bot1:T"),
              "https://h/x/bot****")
        << "no token at that place: the mask stays as sent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(url_credentials::restore_masked_credentials(c.incoming, stored), c.kept);
    }
    EXPECT_EQ(url_credentials::restore_masked_credentials("http://****@h/", "http://h/"), "http://****@h/");
}

TEST(UrlCredentials, ProviderBaseUrlsAreMaskedAndKeptLikeTheUrlSettings) {
    const Json stored = {{"openai", {{"model", "m"}, {"base_url", "https://u:PASS@h/v1?api_key=K"}}},
                         {"ollama", {{"model", "x"}, {"base_url", ""}}},
                         {"broken", 5}};
    const Json shown = url_credentials::shown_setting_value("llm_provider_config", stored);
    EXPECT_EQ(shown["openai"]["base_url"], "https://****@h/v1?api_key=****");
    EXPECT_EQ(shown["openai"]["model"], "m");
    EXPECT_EQ(shown["broken"], 5);
    EXPECT_EQ(url_credentials::stored_setting_value("llm_provider_config", shown, stored), stored);

    Json settings = {{"llm_base_url", "http://TOKEN@h"}, {"remote_server_url", "h?auth=A"},
                     {"llm_provider_config", stored}, {"language", "en"}};
    url_credentials::mask_url_settings(settings);
    EXPECT_EQ(settings["llm_base_url"], "http://****@h");
    EXPECT_EQ(settings["remote_server_url"], "h?auth=****");
    EXPECT_EQ(settings["llm_provider_config"], shown);
    EXPECT_EQ(settings["language"], "en");
    EXPECT_EQ(url_credentials::stored_setting_value("llm_base_url", Json("http://****@h2"), Json("http://T@h")),
              "http://T@h2");
    EXPECT_EQ(url_credentials::stored_setting_value("language", Json("****"), Json("en")), "****");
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
