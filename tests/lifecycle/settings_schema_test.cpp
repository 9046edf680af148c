#include "engine/settings/settings_schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {
namespace {

using engine::settings::json_debug;
using engine::settings::validate_setting_value;
using Json = nlohmann::json;

TEST(SettingsSchemaValue, RulesOfOneProperty) {
    struct Case {
        const char* what;
        Json property;
        Json value;
        std::optional<std::string> violation;
    };
    const Json int_min1 = {{"type", "integer"}, {"minimum", 1}};
    const std::vector<Case> cases = {
        {"fraction is not an integer", int_min1, 2.5, "'k': value Number(2.5) does not match type String(\"integer\")"},
        {"3.0 is not an integer either", int_min1, 3.0, "'k': value Number(3.0) does not match type String(\"integer\")"},
        {"below minimum", int_min1, 0, "'k': 0 below minimum 1"},
        {"inside the bounds", int_min1, 3, std::nullopt},
        {"above maximum, bounds printed shortest", {{"type", "number"}, {"maximum", 0.5}}, 2.0,
         "'k': 2 above maximum 0.5"},
        {"enum decides alone", {{"enum", {"a", "b"}}, {"type", "integer"}}, "b", std::nullopt},
        {"enum refusal lists the values", {{"enum", {"a", 1}}}, "c",
         "'k': value String(\"c\") not in allowed values [String(\"a\"), Number(1)]"},
        {"enum: 1 and 1.0 differ", {{"enum", {1}}}, 1.0, "'k': value Number(1.0) not in allowed values [Number(1)]"},
        {"empty enum refuses everything", {{"enum", Json::array()}}, nullptr,
         "'k': value Null not in allowed values []"},
        {"maxLength counts characters", {{"type", "string"}, {"maxLength", 3}}, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F",
         "'k': length 4 exceeds maxLength 3"},
        {"minLength", {{"type", "string"}, {"minLength", 2}}, "a", "'k': length 1 below minLength 2"},
        {"bounds need a type", {{"minimum", 10}}, 5, std::nullopt},
        {"type list accepts null", {{"type", {"string", "null"}}}, nullptr, std::nullopt},
        {"type list accepts a string", {{"type", {"string", "null"}}}, "x", std::nullopt},
        {"type list refuses a number", {{"type", {"string", "null"}}}, 1,
         "'k': value Number(1) does not match type Array [String(\"string\"), String(\"null\")]"},
        {"empty type list refuses", {{"type", Json::array()}}, 1, "'k': value Number(1) does not match type Array []"},
        {"unknown type name accepts", {{"type", "decimal"}}, Json::object(), std::nullopt},
        {"maxLength of 4.5 is ignored", {{"type", "string"}, {"maxLength", 4.5}}, "abcdefgh", std::nullopt},
        {"non-object property", "whatever", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validate_setting_value("k", c.value, c.property), c.violation);
    }
}

TEST(SettingsSchemaValue, DebugFormOfNestedValues) {
    EXPECT_EQ(json_debug(Json::parse(R"({"b":[true,null],"a":"q\"\\"})")),
              "Object {\"a\": String(\"q\\\"\\\\\"), \"b\": Array [Bool(true), Null]}");
    EXPECT_EQ(json_debug(Json(-3)), "Number(-3)");
    EXPECT_EQ(json_debug(Json("line\nfeed")), "String(\"line\\nfeed\")");
}

TEST(SettingsSchemaVoiceCommands, ListShapeAndElementReader) {
    using engine::settings::check_voice_commands_list;
    EXPECT_EQ(check_voice_commands_list(Json::object()), "voice_commands_list must be an array");
    EXPECT_EQ(check_voice_commands_list(Json::array()), std::nullopt);
    engine::settings::set_voice_command_reader([](const Json& e) -> std::optional<std::string> {
        if (e.contains("id")) return std::nullopt;
        return std::string("missing field `id`");
    });
    EXPECT_EQ(check_voice_commands_list(Json::parse(R"([{"id":"a"},{"x":1}])")),
              "voice_commands_list[1] is not a valid command: missing field `id`");
    engine::settings::reset_settings_schema_for_testing();
}

}  // namespace
}  // namespace brimvale::testing
