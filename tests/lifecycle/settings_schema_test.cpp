#include "engine/settings/models_folder_check.hpp"
#include "file_access/models_folder_rules.hpp"
#include "engine/settings/settings_schema.hpp"

#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
        {"array of strings", {{"type", "array"}, {"items", {{"type", "string"}}}}, Json::array({"ctrl", "alt"}),
         std::nullopt},
        {"nested array inside an array of strings", {{"type", "array"}, {"items", {{"type", "string"}}}},
         Json::array({"ctrl", Json::array({"alt"})}),
         "'k[1]': value Array [String(\"alt\")] does not match type String(\"string\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validate_setting_value("k", c.value, c.property), c.violation);
    }
}

TEST(SettingsSchemaValue, RefusalNeverEchoesALargeValue) {
    const Json huge(std::string(1'000'000, 'x'));
    const auto violation = validate_setting_value("k", huge, Json{{"type", "integer"}});
    ASSERT_TRUE(violation);
    EXPECT_LT(violation->size(), 400u);
    EXPECT_NE(violation->find("…"), std::string::npos);
}

TEST(SettingsModelsFolder, OnlyAFolderOfTheUsersOwnIsAccepted) {
    using file_access::check_models_folder_setting;
    namespace fs = std::filesystem;
    const fs::path mine = make_temp_dir("models-folder");
    std::ofstream(mine / "file.txt") << "x";
    ASSERT_EQ(::mkfifo((mine / "pipe").c_str(), 0600), 0);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string new_in_home = (fs::path(home) / "bv-no-such-folder" / "models").string();
    using R = AppErrorReason;
    const struct {
        const char* key;
        Json value;
        bool accepted;
        R reason = R::Unspecified;  // what the page words the refusal by
    } cases[] = {
        {"shared_models_path", "/etc", false, R::SystemFolder},
        {"shared_models_path", "/", false, R::SystemFolder},
        {"shared_models_path", "/usr/share", false, R::SystemFolder},
        {"local_models_path", "/lib64/x", false, R::SystemFolder},
        {"local_models_path", "/var/tmp/models", false, R::SystemFolder},
        {"shared_models_path", "/proc/self/cwd", false, R::SystemFolder},
        {"shared_models_path", "/tmp/../etc", false, R::SystemFolder},
        {"shared_models_path", "/opt", false, R::SystemFolder},  // right below the root
        {"shared_models_path", "/home/", false, R::SystemFolder},
        {"shared_models_path", "/srv", false, R::SystemFolder},
        {"shared_models_path", "/srv/bv-no-such-folder", false, R::FolderNotCreatable},  // missing, outside the home folder
        {"shared_models_path", "-rf", false, R::NotAbsolute},
        {"shared_models_path", "relative/dir", false, R::NotAbsolute},
        {"shared_models_path", (mine / "a\nb").string(), false, R::ControlCharacters},
        {"shared_models_path", (mine / "pipe").string(), false, R::NotAFolder},
        {"shared_models_path", (mine / "file.txt").string(), false, R::NotAFolder},
        {"shared_models_path", mine.string(), true},
        {"local_models_path", new_in_home, true},  // made when first used
        {"shared_models_path", "", true},
        {"model_size", "/etc", true},  // not a folder setting
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        const auto checked = check_models_folder_setting(c.key, c.value);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error().display().rfind("Command error: Invalid value for '" + std::string(c.key) + "'", 0),
                      0u);
            EXPECT_EQ(checked.error().reason(), c.reason);
        }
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
