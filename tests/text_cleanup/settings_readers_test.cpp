/*
 * Checks that the three settings readers turn the process-wide settings cache into the plain
 * structs their steps work from. A test writes overrides into the cache, takes a snapshot with
 * SettingsSnapshot::current(), hands it to a reader and compares the fields. Overrides have to be
 * applied before the snapshot is taken. The last test also installs a log capture, because cutting
 * an oversized vocabulary shows up as a warning as well as a shorter value.
 */
#include "engine/llm_step/llm_step.hpp"
#include "engine/voice_commands/dictation_gate.hpp"
#include "engine/word_correction/word_correction.hpp"

#include "log_capture.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace brimvale::engine {
namespace {

using Json = nlohmann::json;

// The readers fill each field from its own key, and a missing or mistyped key
// keeps the step's fallback.
class SettingsReaders : public ::testing::Test {
protected:
    // The cache outlives a single test, so it is emptied on both sides: here against overrides
    // left by earlier tests, and in TearDown so that none reach later ones.
    void SetUp() override { settings_cache::reset_for_testing(); }
    void TearDown() override { settings_cache::reset_for_testing(); }
};

TEST_F(SettingsReaders, MissingKeysGiveTheFallbacks) {
    const auto text = word_correction::read_text_cleanup_settings(SettingsSnapshot::current());
    EXPECT_EQ(text.custom_words, "");
    EXPECT_FALSE(text.filler_removal_enabled);
    EXPECT_TRUE(text.auto_capitalize_enabled);
    EXPECT_EQ(text.transcribe_language, "auto");
    EXPECT_EQ(text.language, "ru");

    const auto gate = voice_commands::read_voice_command_gate_settings(SettingsSnapshot::current());
    EXPECT_FALSE(gate.voice_commands_enabled);
    EXPECT_TRUE(gate.voice_commands_auto_pause_in_calls);
    // An unset blacklist arrives as JSON null, which is_null() tells apart from an empty array.
    EXPECT_TRUE(gate.voice_commands_window_blacklist.is_null());

    const auto llm = llm_step::read_llm_step_settings(SettingsSnapshot::current());
    EXPECT_EQ(llm.llm_mode, "improve");
    EXPECT_EQ(llm.llm_provider, "ollama");
    EXPECT_FALSE(llm.llm_auto_postprocess);
}

TEST_F(SettingsReaders, ValuesComeFromTheirKeysAndWrongTypesFallBack) {
    settings_cache::apply_setting_overrides({
        {"custom_words", "Brimvale, Kube"},
        {"filler_removal_enabled", true},
        {"text_replacements", "a => b"},
        {"voice_punctuation_enabled", "yes"},  // not a boolean
        {"auto_capitalize_enabled", false},
        {"transcribe_language", "en"},
        {"language", 7},  // not a string
        {"voice_commands_enabled", true},
        {"voice_commands_test_mode", true},
        {"voice_commands_auto_pause_in_calls", false},
        {"voice_commands_window_blacklist", Json::array({"vault"})},
        {"translate_target_language", "German"},
        {"llm_auto_postprocess", true},
        {"llm_mode", "formal"},
        {"llm_provider", "anthropic"},
        {"llm_model", "m1"},
    });

    const auto text = word_correction::read_text_cleanup_settings(SettingsSnapshot::current());
    EXPECT_EQ(text.custom_words, "Brimvale, Kube");
    EXPECT_TRUE(text.filler_removal_enabled);
    EXPECT_EQ(text.text_replacements, "a => b");
    // The string "yes" is not converted to true; the field comes out false.
    EXPECT_FALSE(text.voice_punctuation_enabled);
    EXPECT_FALSE(text.auto_capitalize_enabled);
    EXPECT_EQ(text.transcribe_language, "en");
    // The number 7 is not turned into text, so the same "ru" comes back as for a missing key.
    EXPECT_EQ(text.language, "ru");

    const auto gate = voice_commands::read_voice_command_gate_settings(SettingsSnapshot::current());
    EXPECT_TRUE(gate.voice_commands_enabled);
    EXPECT_TRUE(gate.voice_commands_test_mode);
    EXPECT_FALSE(gate.voice_commands_auto_pause_in_calls);
    EXPECT_EQ(gate.voice_commands_window_blacklist, Json::array({"vault"}));

    const auto llm = llm_step::read_llm_step_settings(SettingsSnapshot::current());
    EXPECT_EQ(llm.translate_target_language, "German");
    EXPECT_TRUE(llm.llm_auto_postprocess);
    EXPECT_EQ(llm.llm_mode, "formal");
    EXPECT_EQ(llm.llm_provider, "anthropic");
    EXPECT_EQ(llm.llm_model, "m1");
}

// The word correction reads the bounded vocabulary, and a cut setting warns
// once however many dictations read it; another cut value warns again.
TEST_F(SettingsReaders, CustomWordsAreBoundedAndTheCutWarnsOncePerValue) {
    brimvale::testing::LogCapture logs;
    std::string huge;
    // Appends "Word0,", "Word1," and so on until the text reaches 1 MiB, so it ends in a comma.
    for (int i = 0; huge.size() < 1024 * 1024; ++i) huge += "Word" + std::to_string(i) + ",";
    const std::string bounded(custom_vocabulary::bound_custom_words(huge));
    // Since `huge` ends in a comma, the added "x" is a new last word far beyond the bound. The
    // kept part is therefore the same for both values, and only the full setting differs, which is
    // enough for a second warning.
    for (const std::string& value : {huge, huge, huge + "x", huge + "x"}) {
        settings_cache::apply_setting_overrides({{"custom_words", value}});
        EXPECT_EQ(word_correction::read_text_cleanup_settings(SettingsSnapshot::current()).custom_words, bounded);
    }
    std::size_t warnings = 0;
    for (const auto& r : logs.records()) {
        if (r.level == log::Level::Warn && r.message.starts_with("Custom words: only the first ")) ++warnings;
    }
    EXPECT_EQ(warnings, 2u);
    // The kept text has no trailing comma and no blank pieces here, so its commas plus one give
    // the number of words: "Word0,Word1" has one comma and two words.
    EXPECT_TRUE(logs.has(log::Level::Warn, "brimvale_lib::engine::custom_vocabulary",
                         fmt::format("Custom words: only the first {} words ({} of {} bytes) are used",
                                     std::count(bounded.begin(), bounded.end(), ',') + 1, bounded.size(), huge.size())));
}

}  // namespace
}  // namespace brimvale::engine
