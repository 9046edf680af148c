// Reading `voice_commands_list`: the strict record rules, the positional
// forms, trimming, dropping and de-duplication, and the cache's life.

#include "engine/voice_commands/voice_command_records.hpp"
#include "engine/voice_commands/voice_commands_cache.hpp"
#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"

#include "settings/settings_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale::engine::voice_commands {
namespace {

using json = nlohmann::json;
using brimvale::testing::LogCapture;

// Builds a record that is accepted as it stands, so a test states just the part it is about.
json command(const std::string& id, json extra = json::object()) {
    json c = {{"id", id},
              {"enabled", true},
              {"phrases", {{"en", {"notepad"}}}},
              {"action", {{"type", "launch"}, {"target", "notepad"}}}};
    // The update is shallow: an "action" in `extra` replaces the default action whole, including
    // its target.
    c.update(extra);
    return c;
}

// Keeps the order of the list, so comparing ids also checks which record came first.
std::vector<std::string> ids(const std::vector<VoiceCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.id);
    return out;
}

TEST(VoiceCommandRecords, EachMalformedEntryIsSkippedAndTheRestLoads) {
    struct Case {
        const char* name;
        json entry;
        bool accepted;
    };
    // `command()` can add or replace keys but not remove them, hence the separate erase.
    json no_enabled = command("x");
    no_enabled.erase("enabled");
    // `repeat` has to fit 32 bits, so 4294967295 passes and 4294967296 does not, whereas a
    // cooldown above that range is accepted. The positional form of a command is refused with
    // three elements and with eight, that of an action with six. One malformed step refuses the
    // whole chain.
    const std::vector<Case> cases = {
        {"complete", command("x"), true},
        {"enabled missing", no_enabled, false},
        {"cooldown -1", command("x", {{"cooldown_ms", -1}}), false},
        {"cooldown fraction", command("x", {{"cooldown_ms", 1.5}}), false},
        {"cooldown null", command("x", {{"cooldown_ms", nullptr}}), true},
        {"cooldown above u32", command("x", {{"cooldown_ms", 4294967296ULL}}), true},
        {"repeat 4294967295", command("x", {{"action", {{"type", "key"}, {"target", "a"}, {"repeat", 4294967295ULL}}}}), true},
        {"repeat 4294967296", command("x", {{"action", {{"type", "key"}, {"target", "a"}, {"repeat", 4294967296ULL}}}}), false},
        {"delay string", command("x", {{"action", {{"type", "key"}, {"delay_ms", "5"}}}}), false},
        {"unknown kind", command("x", {{"action", {{"type", "shell"}}}}), false},
        {"kind as object with null", command("x", {{"action", {{"type", {{"url", nullptr}}}}}}), true},
        {"kind object with a value", command("x", {{"action", {{"type", {{"url", 1}}}}}}), false},
        {"kind name in another case", command("x", {{"action", {{"type", "Key"}}}}), false},
        {"chain with a malformed step",
         command("x", {{"action", {{"type", "chain"}, {"steps", {{{"type", "key"}}, {{"type", "bogus"}}}}}}}), false},
        {"unknown keys ignored", command("x", {{"colour", "red"}, {"action", {{"type", "key"}, {"why", 1}}}}), true},
        {"phrases of the wrong type", command("x", {{"phrases", {{"en", "notepad"}}}}), false},
        {"apps holding a number", command("x", {{"apps", {"word", 3}}}), false},
        {"id a number", command("x", {{"id", 7}}), false},
        {"positional command", json::array({"x", true, json::array({json::array(), json::array({"notepad"})}), json::array({"key", "a"})}), true},
        {"positional command too short", json::array({"x", true, json::object()}), false},
        {"positional command too long", json::array({"x", true, {{"en", {"a"}}}, {{"type", "key"}}, nullptr, false, json::array(), 1}), false},
        {"positional action too long", command("x", {{"action", json::array({"key", "a", json::array(), 0, 0, 9})}}), false},
        {"a string", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good record follows the entry under test, so skipping too much shows up as well as
        // skipping too little.
        const auto parsed = parse_voice_commands(json::array({c.entry, command("after")}));
        EXPECT_EQ(ids(parsed), c.accepted ? std::vector<std::string>({"x", "after"}) : std::vector<std::string>({"after"}));
    }
}

TEST(VoiceCommandRecords, FieldsAreReadWithTheirDefaults) {
    // The step is written in positional form inside a keyed chain, so the two forms can be mixed.
    // Its values are read in the order kind, target, steps, repeat, delay.
    const auto parsed = parse_voice_commands(json::array(
        {command("full", {{"cooldown_ms", 2500},
                          {"confirm", true},
                          {"apps", {"Word"}},
                          {"action", {{"type", "chain"}, {"steps", json::array({json::array({"key", "ctrl+c", json::array(), 3, 40})})}}}}),
         command("bare")}));
    // The references below index into the list, so a wrong size has to end the test here.
    ASSERT_EQ(parsed.size(), 2u);
    const auto& full = parsed[0];
    EXPECT_EQ(full.cooldown_ms, 2500u);
    EXPECT_TRUE(full.confirm);
    EXPECT_EQ(full.apps, std::vector<std::string>({"Word"}));
    ASSERT_EQ(full.action.type, ActionKind::Chain);
    // Guards the access to the first step in the same way.
    ASSERT_EQ(full.action.steps.size(), 1u);
    EXPECT_EQ(full.action.steps[0].type, ActionKind::Key);
    EXPECT_EQ(full.action.steps[0].target, "ctrl+c");
    EXPECT_EQ(full.action.steps[0].repeat, 3u);
    EXPECT_EQ(full.action.steps[0].delay_ms, 40u);
    const auto& bare = parsed[1];
    EXPECT_FALSE(bare.cooldown_ms);
    EXPECT_FALSE(bare.confirm);
    EXPECT_TRUE(bare.apps.empty());
    // A repeat that was not given stays 0 in the record and is not raised to 1 while reading.
    EXPECT_EQ(bare.action.repeat, 0u);
}

TEST(VoiceCommandRecords, PhrasesAreTrimmedEmptiesDroppedAndTheFirstIdKept) {
    // Has to exist before the parse whose log lines it collects.
    LogCapture logs;
    // The first "spaces" is dropped for having no phrase and does not use up its id, so the second
    // is kept and the third is the duplicate. Dropping blanks therefore comes before
    // de-duplication. "off" is claimed by its disabled record, and the enabled one after it is
    // lost.
    const auto parsed = parse_voice_commands(json::array({
        command("spaces", {{"phrases", {{"en", {"  "}}}}}),
        command("spaces", {{"phrases", {{"en", {" Open  Mail \u00A0", "", "x"}}, {"ru", json::array()}}}}),
        command("spaces", {{"enabled", false}}),
        command("off", {{"enabled", false}}),
        command("off"),
    }));
    ASSERT_EQ(ids(parsed), std::vector<std::string>({"spaces", "off"}));
    // Trimming covers the no-break space at the end but leaves the two spaces inside the phrase
    // alone.
    EXPECT_EQ(parsed[0].phrases.en, std::vector<std::string>({"Open  Mail", "x"}));
    EXPECT_FALSE(parsed[1].enabled);  // the first occurrence, though disabled
    EXPECT_EQ(logs.count(log::Level::Debug, "voice_commands: dropping spaces — no non-empty phrases after trim"), 1u);
    EXPECT_EQ(logs.count(log::Level::Debug, "voice_commands: dropping duplicate id spaces (keeping first occurrence)"), 1u);
    EXPECT_EQ(logs.count(log::Level::Debug, "voice_commands: dropping duplicate id off (keeping first occurrence)"), 1u);
    const auto dropped = logs.containing("voice_commands: dropping");
    // `front()` on an empty list would be undefined, so this must stop the test.
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.front().target, "brimvale_lib::engine::voice_commands::matcher");
}

TEST(VoiceCommandRecords, SettingsThatAreNoArrayGiveNoCommands) {
    // The string "[]" looks like an array but is a JSON string. This entry point takes parsed
    // values and does not parse text a second time.
    for (const json& value : {json(nullptr), json::object(), json("[]"), json(3)}) {
        EXPECT_TRUE(parse_voice_commands(value).empty()) << value.dump();
    }
}

TEST(VoiceCommandRecords, AKeyGivenTwiceInTextMakesOnlyItsCommandMalformed) {
    LogCapture logs;
    // By default nlohmann::json keeps the last of two equal keys without a word, which would turn
    // "a" into a valid url command. The reader has to notice the repetition itself. For "c" it
    // counts even though both values are the same.
    const auto parsed = parse_voice_commands_text(R"([
        {"id": "a", "enabled": true, "phrases": {"en": ["x"]}, "action": {"type": "key", "type": "url"}},
        {"id": "b", "enabled": true, "phrases": {"en": ["y"]}, "action": ["key", "a"]},
        {"id": "c", "id": "c", "enabled": true, "phrases": {"en": ["z"]}, "action": {"type": "key"}},
        {"id": "d", "enabled": true, "phrases": {"en": ["w"], "ru": []}, "action": {"type": "key"}}
    ])");
    EXPECT_EQ(ids(parsed), std::vector<std::string>({"b", "d"}));
    // One line for each of the two repeated keys, so neither record vanishes silently.
    EXPECT_EQ(logs.containing("voice_commands: skipping malformed entry:").size(), 2u);
    // Text that is not valid JSON gives an empty list and no exception.
    EXPECT_TRUE(parse_voice_commands_text("[{").empty());
}

TEST(VoiceCommandRecords, AKeyGivenTwiceInTheSettingsFileMakesItsCommandMalformed) {
    // Repeated keys occur at four depths: at the top level, in a record, in a step of a chain, and
    // in an object outside the command list. Those outside the list must not make the file
    // unreadable.
    const std::string text = R"({
        "language": "en", "language": "ru",
        "voice_commands_list": [
            {"id": "dup", "id": "dup2", "enabled": true, "phrases": {"en": ["x"]}, "action": {"type": "key"}},
            {"id": "ok", "enabled": true, "phrases": {"en": ["y"]}, "action": {"type": "key", "target": "a"}},
            {"id": "deep", "enabled": true, "phrases": {"en": ["z"]},
             "action": {"type": "chain", "steps": [{"type": "key", "type": "key"}]}},
            "not a record"
        ],
        "after": {"k": 1, "k": 2}
    })";
    auto settings = settings_json::parse(text);
    ASSERT_TRUE(settings) << settings.error();
    // The repetition inside the step of "deep" refuses the whole command, and the plain string is
    // skipped as well.
    EXPECT_EQ(ids(parse_voice_commands((*settings)["voice_commands_list"])), std::vector<std::string>({"ok"}));
    // The mark survives a write and a second read of the file.
    auto written = settings_json::serialize(*settings);
    ASSERT_TRUE(written);
    auto again = settings_json::parse(*written);
    ASSERT_TRUE(again);
    // A written object can no longer hold the same key twice, so without a mark in the saved text
    // "dup" and "deep" would come back as valid commands.
    EXPECT_EQ(ids(parse_voice_commands((*again)["voice_commands_list"])), std::vector<std::string>({"ok"}));
    // The marker is confined to the command list. Other objects must not gain a key that the user
    // never wrote.
    EXPECT_FALSE((*again)["after"].contains(settings_json::kRepeatedKeyMarker));
}

// The order of calls is the point here: store, load, store again, load, drop, load.
TEST(VoiceCommandsCache, LoadsOnceAndReloadsAfterADrop) {
    settings_cache::reset_for_testing();
    drop_voice_commands_cache();
    settings_cache::apply_setting_overrides({{"voice_commands_list", json::array({command("first")})}});
    // The list is lent for the length of the callback, so the ids are copied out instead of
    // keeping a reference to it.
    auto cached = [] {
        std::vector<std::string> out;
        with_voice_commands([&](const std::vector<VoiceCommand>& list) { out = ids(list); });
        return out;
    };
    // Storing the setting does not load the list, and neither does reading the cache.
    EXPECT_TRUE(cached().empty());  // nothing loaded yet reads as empty
    load_voice_commands();
    EXPECT_EQ(cached(), std::vector<std::string>({"first"}));

    settings_cache::apply_setting_overrides({{"voice_commands_list", json::array({command("second")})}});
    // A load with a list already present does nothing, so "second" stays unseen until the drop
    // below.
    load_voice_commands();
    EXPECT_EQ(cached(), std::vector<std::string>({"first"}));  // still the loaded list
    drop_voice_commands_cache();
    load_voice_commands();
    EXPECT_EQ(cached(), std::vector<std::string>({"second"}));
    // This suite has no fixture to clean up, so the process-wide state is put back by hand.
    settings_cache::reset_for_testing();
    drop_voice_commands_cache();
}

}  // namespace
}  // namespace brimvale::engine::voice_commands
