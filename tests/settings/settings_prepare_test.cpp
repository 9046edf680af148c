/*
 * Drives start-up preparation of settings.json, in which migrate_schema_if_needed settles the
 * version and merge_missing_defaults then fills in what the file lacks. Outcomes are judged by the
 * file on disk, by the cache, and by last_own_settings_write_ms, which stays the same when nothing
 * was written. The order matters: the first step also deals with a missing or damaged file, so the
 * merge finds an object to work on. Failures are provoked through the fixture's simulated disk.
 */
#include "settings_fixture.hpp"
#include "engine/settings/settings_prepare.hpp"

namespace brimvale::testing {
namespace {

using platform::sim::FsOp;

// A version counts when it is stored as an integer of at least one. So 1.0 is rewritten although
// it equals 1, because JSON parsing makes it a float, while 7 stays although it is higher than the
// version stamped here.
TEST_F(SettingsTest, SchemaMigrationStampsVersionOneOnAnythingButAPositiveInteger) {
    struct Case {
        const char* file;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {R"({"a": 1})", true},
        {R"({"schema_version": 0})", true},
        {R"({"schema_version": -2})", true},
        {R"({"schema_version": 1.0})", true},
        {R"({"schema_version": "1"})", true},
        {R"({"schema_version": null})", true},
        {R"({"schema_version": 1})", false},
        {R"({"schema_version": 7})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_settings(c.file);
        ASSERT_TRUE(settings_cache::migrate_schema_if_needed());
        if (c.rewritten) {
            const Json after = read_settings();
            // Checked apart from the value, because the JSON library compares 1.0 and 1 as equal
            // and the next line alone would accept a float.
            EXPECT_TRUE(after["schema_version"].is_number_unsigned());
            EXPECT_EQ(after["schema_version"], 1);
            EXPECT_EQ(settings_cache::get_or_null("schema_version"), Json(1)) << "the cache follows the write";
        } else {
            // The raw bytes are compared, since a rewrite would lay the same value out over
            // several indented lines.
            EXPECT_EQ(read_raw(settings_file()), c.file) << "a valid version is never rewritten";
        }
    }
}

// A file that holds no settings object is kept aside by the first reader and
// preparation goes on with the defaults; when it cannot be kept aside, it is
// left as it is and preparation says why.
TEST_F(SettingsTest, PreparationStartsFromTheDefaultsWhenTheFileHoldsNoObject) {
    write_settings("[1]");
    ASSERT_TRUE(settings_cache::migrate_schema_if_needed());
    settings_cache::merge_missing_defaults();
    EXPECT_EQ(read_settings(), bundled_defaults());

    // The second half needs an empty cache again: with settings already loaded, a damaged file
    // would be replaced by those and not by the defaults.
    clear_data_root();
    settings_cache::reset_for_testing();
    write_settings("[1]");
    // Armed without a path or a count, the failure stays for the rest of the test, so the
    // migration, the merge and the later "{" case all meet a backup that cannot be made.
    disk->fail(FsOp::Copy, {}, std::make_error_code(std::errc::no_space_on_device));
    auto migrated = settings_cache::migrate_schema_if_needed();
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().display(), "Settings error: Settings is not a JSON object");
    ::testing::internal::CaptureStderr();
    settings_cache::merge_missing_defaults();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "settings_cache: merge_missing_defaults_into_disk failed: Settings error: Settings is not a JSON object\n");
    EXPECT_EQ(read_raw(settings_file()), "[1]");

    // Text that does not parse gives a different error from a valid array. The comparison stops at
    // the prefix because the JSON parser's own wording follows it.
    write_settings("{");
    migrated = settings_cache::migrate_schema_if_needed();
    ASSERT_FALSE(migrated.has_value());
    EXPECT_TRUE(migrated.error().display().starts_with("Settings error: Failed to parse settings: "));
}

TEST_F(SettingsTest, MergeAddsMissingAndNullKeysInKeyOrderAndKeepsTheRest) {
    LogCapture log;
    Json file = bundled_defaults();
    file.erase("theme");
    file.erase("agc_enabled");
    // Null counts as missing, so this key takes its default "ru" and is the third one in the
    // logged list, beside the two erased above.
    file["language"] = nullptr;
    file["auto_insert"] = "yes";          // present with another type: kept
    file["custom_models"] = {"a.bin"};    // not among the defaults: kept
    write_settings(file.dump());

    settings_cache::merge_missing_defaults();

    const Json after = read_settings();
    EXPECT_EQ(after["theme"], "dark");
    EXPECT_EQ(after["agc_enabled"], false);
    EXPECT_EQ(after["language"], "ru");
    EXPECT_EQ(after["auto_insert"], "yes");
    EXPECT_EQ(after["custom_models"], Json::array({"a.bin"}));
    EXPECT_EQ(log.count(log::Level::Info, "merge_missing_defaults: added 3 missing key(s): agc_enabled, language, theme"),
              1u);
    // No reload is called in this test, so the merge itself must have brought the cache up to
    // date.
    EXPECT_EQ(settings_cache::get_str("theme", ""), "dark");
}

// An existing file that lacks the wizard flag or the voice-activity switch
// belongs to a user past the wizard who ran without the model: the merge
// writes that reading, not the defaults' (wizard on, model on). A file made
// from the defaults keeps the defaults' values.
TEST_F(SettingsTest, MergeReadsAMissingWizardFlagAsDoneAndAMissingVadSwitchAsOff) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nothing: no settings.json at all
        Json onboarding_completed;
        Json vad_enabled;
    };
    // The first two rows must agree, as null is read like a missing key. They differ from the
    // bundled values, false for the wizard flag and true for the switch, which the last row gets
    // unchanged because its file is made from the defaults.
    const std::vector<Case> cases = {
        {"file without the two keys", R"({"language": "en"})", true, false},
        {"file holding them as null", R"({"onboarding_completed": null, "vad_enabled": null})", true, false},
        {"file holding them", R"({"onboarding_completed": false, "vad_enabled": true})", false, true},
        {"file holding the other values", R"({"onboarding_completed": true, "vad_enabled": false})", true, false},
        {"new file made from the defaults", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_data_root();
        // The last row writes no file. With the previous row's settings still cached, the reader
        // would write those back and the row would not see the defaults.
        settings_cache::reset_for_testing();
        if (c.file) write_settings(*c.file);
        ASSERT_TRUE(settings_cache::migrate_schema_if_needed());
        settings_cache::merge_missing_defaults();
        const Json after = read_settings();
        EXPECT_EQ(after["onboarding_completed"], c.onboarding_completed);
        EXPECT_EQ(after["vad_enabled"], c.vad_enabled);
        EXPECT_EQ(after["theme"], "dark") << "every other key still takes its default";
    }
}

TEST_F(SettingsTest, MergeOfACompleteFileWritesNothing) {
    write_settings(bundled_defaults().dump());
    // The file is written compactly while the program writes indented text, so equal bytes show
    // that neither step rewrote it, even with the same content.
    const std::string before = read_raw(settings_file());
    const auto stamp = settings_cache::last_own_settings_write_ms();
    settings_cache::merge_missing_defaults();
    ASSERT_TRUE(settings_cache::migrate_schema_if_needed());
    EXPECT_EQ(read_raw(settings_file()), before);
    EXPECT_EQ(settings_cache::last_own_settings_write_ms(), stamp);
}

// A key whose value and default are both null is already what the merge
// would write; counting it would rewrite the file at every start.
TEST_F(SettingsTest, MergeDoesNotRewriteForANullWhoseDefaultIsNull) {
    Json file = bundled_defaults();
    // The whole test rests on this default being null; if the bundled file changes, it stops here
    // and not with a puzzling result further down.
    ASSERT_TRUE(file["input_device"].is_null());
    write_settings(file.dump());
    const auto stamp = settings_cache::last_own_settings_write_ms();
    settings_cache::merge_missing_defaults();
    EXPECT_EQ(settings_cache::last_own_settings_write_ms(), stamp);

    file.erase("input_device");
    write_settings(file.dump());
    settings_cache::merge_missing_defaults();
    // Asked with contains, because an absent key and a key holding null must be told apart and the
    // value alone would not do that.
    EXPECT_TRUE(read_settings().contains("input_device")) << "a missing key with a null default is still added";
}

TEST_F(SettingsTest, MergeWriteFailureLeavesTheFileAndSaysSo) {
    // A file with nothing but its version lacks nearly every default, so the merge is sure to have
    // something to write and to reach the failing rename. That rename is the step that would put
    // the new file in place, hence the old bytes must remain.
    write_settings(R"({"schema_version": 1})");
    disk->fail(FsOp::Rename, {}, std::make_error_code(std::errc::permission_denied));
    ::testing::internal::CaptureStderr();
    settings_cache::merge_missing_defaults();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "settings_cache: merge_missing_defaults_into_disk failed: Settings error: Failed to rename settings file: " +
                  std::make_error_code(std::errc::permission_denied).message() + "\n");
    EXPECT_EQ(read_raw(settings_file()), R"({"schema_version": 1})");
}

TEST_F(SettingsTest, FirstPreparationOfAMissingFileGivesVersionOneAndEveryDefault) {
    ASSERT_TRUE(settings_cache::migrate_schema_if_needed());
    settings_cache::merge_missing_defaults();
    const Json after = read_settings();
    EXPECT_EQ(after["schema_version"], 1);
    const Json defaults = bundled_defaults();
    for (const auto& [key, value] : defaults.items()) {
        SCOPED_TRACE(key);
        // Must stop the test when the key is absent: indexing a const JSON object with a missing
        // key is undefined behaviour, so the next line may run for present keys alone.
        ASSERT_TRUE(after.contains(key));
        EXPECT_EQ(after[key], value);
    }
}

TEST(BundledDefaults, HoldEveryKeyWithItsDefault) {
    std::ifstream in(resolve_resource_path("settings.default.json"));
    const Json defaults = Json::parse(in);
    ASSERT_TRUE(defaults.is_object());
    // An exact count, so adding or removing a key in settings.default.json means changing this
    // number as well.
    EXPECT_EQ(defaults.size(), 160u);
    // A file made from the defaults alone: wizard on, Ctrl+Alt hold, local
    // Whisper large-v3-turbo, clipboard insertion, 30 days / 10000 entries of
    // history, voice commands off with the 25 built-in ones, LLM off via ollama.
    EXPECT_EQ(defaults["onboarding_completed"], false);
    EXPECT_EQ(defaults["hotkey_combination"], Json::array({"ctrl", "alt"}));
    EXPECT_EQ(defaults["hotkey_mode"], "hold");
    EXPECT_EQ(defaults["service"], "whisper-cpp");
    EXPECT_EQ(defaults["model_size"], "large-v3-turbo");
    EXPECT_EQ(defaults["insert_method"], "clipboard");
    EXPECT_EQ(defaults["history_retention_days"], 30);
    EXPECT_EQ(defaults["history_max_entries"], 10000);
    EXPECT_EQ(defaults["voice_commands_enabled"], false);
    EXPECT_EQ(defaults["voice_commands_list"].size(), 25u);
    EXPECT_EQ(defaults["llm_auto_postprocess"], false);
    EXPECT_EQ(defaults["llm_provider"], "ollama");
    EXPECT_EQ(defaults["schema_version"], 1);
    // The sum of both lists is pinned, so moving a verb from one language to the other keeps this
    // passing.
    EXPECT_EQ(defaults["voice_commands_action_verbs_ru"].size() + defaults["voice_commands_action_verbs_en"].size(),
              18u);

    std::ifstream schema_in(resolve_resource_path("settings.schema.json"));
    const Json schema = Json::parse(schema_in);
    // Runs from the defaults to the schema and not back, so a setting that the schema knows but
    // that has no default is allowed.
    for (const auto& [key, value] : defaults.items()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(schema["properties"].contains(key)) << "every default key is a known setting";
    }
}

}  // namespace
}  // namespace brimvale::testing
