/*
 * Checks that engine_command_name and parse_engine_command are inverses over the whole enum and
 * that parsing takes only exact names.
 */
#include "engine/router/engine_command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brimvale::engine::router {
namespace {

TEST(EngineCommandTable, EveryNameParsesBackToItsOwnValue) {
    std::set<std::string> seen;
    // The cast relies on the enum values running from 0 to kEngineCommandCount - 1 without gaps.
    for (std::size_t i = 0; i < kEngineCommandCount; ++i) {
        const auto command = static_cast<EngineCommand>(i);
        const auto name = engine_command_name(command);
        EXPECT_TRUE(seen.insert(std::string(name)).second) << "duplicate name " << name;
        EXPECT_EQ(parse_engine_command(name), command) << name;
    }
    // A fixed count makes adding or removing a command fail here until the number is changed with
    // it.
    EXPECT_EQ(kEngineCommandCount, 131u);
}

TEST(EngineCommandTable, NamesOutsideTheTableAreRefused) {
    const std::string forty(40, 'a');
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"capital first letter", "Get_settings"},
        {"all capitals", "LIST_GPUS"},
        {"trailing blank", "get_settings "},
        {"trailing newline", "get_settings\n"},
        {"leading blank", " get_settings"},
        {"empty", ""},
        {"forty bytes", forty},
        {"prefix of a name", "get_setting_"},
        {"embedded NUL", std::string("list_gpus\0", 10)},
        {"right length, wrong bytes", "list_gpuz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse_engine_command(c.name).has_value());
    }
}

// The lengths here are 8, 8 and 32 bytes, the ends of the range a length check must let through.
TEST(EngineCommandTable, ShortestAndLongestNamesAreMatched) {
    EXPECT_EQ(parse_engine_command("test_llm"), EngineCommand::TestLlm);
    EXPECT_EQ(parse_engine_command("open_url"), EngineCommand::OpenUrl);
    EXPECT_EQ(parse_engine_command("open_microphone_privacy_settings"), EngineCommand::OpenMicrophonePrivacySettings);
}

}  // namespace
}  // namespace brimvale::engine::router
