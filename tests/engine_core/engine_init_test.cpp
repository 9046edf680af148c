/*
 * Checks engine start-up from the settings file to an open history database. The StartupMigrations
 * tests run the settings migrations on JSON in memory, while the InitEngineTest cases write a
 * settings file and a legacy marker, call init_engine and inspect the file, the active engine, the
 * database and the log. Repeated runs matter throughout: a second pass over migrated settings must
 * change nothing. The recording audit tests need init_engine first, because they add rows to the
 * database it opens.
 */
#include "credentials/credential_store.hpp"
#include "engine/llm_modes/llm_prompts.hpp"
#include "engine/models/local_llm_catalog.hpp"
#include "engine/engine_init.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/history/history_db.hpp"
#include "engine/settings/settings_migrations.hpp"
#include "engine_test_support.hpp"
#include "data/legacy_migration.hpp"
#include "support/history_fakes.hpp"

#include <tuple>
#include <utility>
#include <vector>

namespace brimvale::testing {
namespace {

using engine::inference::EngineKind;
using engine::settings::MigrationContext;

// The last three texts agree here. ServiceAndEngineFollowTheResolvedRecogniser passes differing
// ones, which makes the migration rewrite both settings.
const MigrationContext kContext{"en", "whisper-cpp", "whisper-cpp", "whisper-cpp"};

Json builtin_modes(const std::string& language) {
    return engine::llm_modes::builtin_llm_modes(engine::llm_modes::kBuiltinLlmModeIds, language);
}

// Keeps the order of the modes, so comparing the result checks position as well as presence. A
// mode without an id shows up as an empty string.
Json ids_of(const Json& modes) {
    Json ids = Json::array();
    for (const auto& m : modes) ids.push_back(m.value("id", ""));
    return ids;
}

TEST(StartupMigrations, RetiredKeysBecomeTheirSuccessors) {
    // expected_subset lists only the members a case cares about; other members the migrations add
    // are not compared.
    struct Case {
        const char* name;
        Json before;
        Json expected_subset;
        std::vector<std::string> removed;
    };
    // Old switches differ in how they treat existing values. use_gpu and audio_feedback_enabled
    // fill only what is missing: "auto" survives use_gpu false, while the absent ort_accelerator
    // becomes "cpu". disable_ssl_verify overwrites, so a model download switch that was true ends
    // as false. The accent colour is compared exactly, case included. The last case names no
    // expected values and checks only the change report and the quiet second run.
    const std::vector<Case> cases = {
        {"use_gpu false keeps an existing accelerator", {{"use_gpu", false}, {"whisper_accelerator", "auto"}},
         {{"whisper_accelerator", "auto"}, {"ort_accelerator", "cpu"}}, {"use_gpu"}},
        {"use_gpu holding text counts as true", {{"use_gpu", "yes"}},
         {{"whisper_accelerator", "auto"}, {"ort_accelerator", "auto"}}, {"use_gpu"}},
        {"disable_ssl_verify overwrites both switches", {{"disable_ssl_verify", true}, {"disable_ssl_model_download", true}},
         {{"disable_ssl_remote_server", true}, {"disable_ssl_model_download", false}}, {"disable_ssl_verify"}},
        {"audio_feedback_enabled fills missing flags only",
         {{"audio_feedback_enabled", true}, {"audio_feedback_stop_enabled", false}},
         {{"audio_feedback_start_enabled", true}, {"audio_feedback_stop_enabled", false}}, {"audio_feedback_enabled"}},
        {"old accent colour follows the theme", {{"accent_color", "#3b82f6"}}, {{"accent_color", "auto"}}, {}},
        {"upper-case accent colour is a user choice", {{"accent_color", "#3B82F6"}}, {{"accent_color", "#3B82F6"}}, {}},
        {"leaked LLM id in gigaam_model", {{"gigaam_model", "qwen2.5-1.5b-instruct-q4_k_m"}},
         Json::object(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json settings = c.before;
        // Marks the capitalisation step as done and supplies the built-in modes, so these two
        // migrations add no changes of their own to the case.
        settings["auto_capitalize_migrated_v1"] = true;
        settings["llm_modes"] = builtin_modes("en");
        const bool changed = engine::settings::run_startup_migrations(kContext, settings);
        // Rebuilds the input and compares it with the result, so the returned flag must tell the
        // truth in both directions: no missed change, and no change reported for settings left as
        // they were.
        EXPECT_EQ(changed, settings != [&] {
            Json b = c.before;
            b["auto_capitalize_migrated_v1"] = true;
            b["llm_modes"] = builtin_modes("en");
            return b;
        }());
        for (const auto& [k, v] : c.expected_subset.items()) EXPECT_EQ(settings[k], v) << k;
        for (const auto& k : c.removed) EXPECT_FALSE(settings.contains(k)) << k;
        EXPECT_FALSE(engine::settings::run_startup_migrations(kContext, settings)) << "a second run changes nothing";
    }
}

TEST(StartupMigrations, LlmIdsLeakedIntoSpeechSettingsAreScrubbed) {
    const auto ids = engine::models::local_llm_catalog_ids();
    ASSERT_FALSE(ids.empty());
    // The id comes from the catalogue itself, so the test keeps working when the list of models
    // changes.
    const std::string llm(ids.front());
    Json settings = {{"model_size", llm}, {"parakeet_model", llm}, {"gigaam_model", llm}, {"whisper_model", "base"},
                     {"auto_capitalize_migrated_v1", true}, {"llm_modes", builtin_modes("en")}};
    LogCapture logs;
    EXPECT_TRUE(engine::settings::run_startup_migrations(kContext, settings));
    // Each speech setting gets its own replacement, which for parakeet_model is an empty string.
    // whisper_model holds no LLM id and keeps "base".
    EXPECT_EQ(settings["model_size"], "large-v3-turbo");
    EXPECT_EQ(settings["parakeet_model"], "");
    EXPECT_EQ(settings["gigaam_model"], "gigaam-v3-int8");
    EXPECT_EQ(settings["whisper_model"], "base");
    EXPECT_EQ(logs.count(log::Level::Warn, "Scrubbing leaked LLM id '" + llm + "' from setting 'gigaam_model' → 'gigaam-v3-int8'"),
              1u);
}

TEST(StartupMigrations, OldPromptSettingsBecomeUnifiedModes) {
    // Covers the older prompt settings together: overrides for built-in modes, a list of custom
    // prompts, and profiles with a prompt of their own. The capitalisation marker is left out on
    // purpose, so that step runs too.
    Json settings = {
        {"llm_modes", Json::array()},
        {"llm_mode", "custom"},
        {"llm_active_prompt_id", "mine"},
        {"llm_mode_prompts", {{"formal", "  Be formal.  "}, {"concise", "   "}}},
        {"llm_custom_prompts", Json::array({Json{{"id", "mine"}, {"name", "Mine"}, {"prompt", "p"}}, Json{{"id", 3}}})},
        {"llm_custom_prompt", "old"},
        {"profiles_list", Json::array({Json{{"id", "work"}, {"name", ""}, {"llm", {{"mode", "custom"}, {"custom_prompt", "  Fix it  "}}}},
                                       Json{{"id", "home"}, {"llm", {{"mode", "custom"}, {"custom_prompt", ""}}}}})},
    };
    auto context = kContext;
    EXPECT_TRUE(engine::settings::run_startup_migrations(context, settings));

    // Built-in modes come first, then the custom prompt, then the one made from a profile. The
    // entry whose id is the number 3 is dropped, and the "home" profile adds no mode because its
    // prompt is empty.
    EXPECT_EQ(ids_of(settings["llm_modes"]), Json::array({"improve", "formal", "concise", "self-correction", "mine", "profmode-work"}));
    // Index 1 is "formal": its old override replaces the built-in prompt, with the outer spaces
    // trimmed.
    EXPECT_EQ(settings["llm_modes"][1]["prompt"], "Be formal.");
    // The id is "profmode-" plus the profile's id. With an empty profile name, the mode takes its
    // id as its name.
    EXPECT_EQ(settings["llm_modes"][5], (Json{{"id", "profmode-work"}, {"name", "profmode-work"}, {"prompt", "Fix it"}, {"builtin", false}}));
    // "custom" was only a pointer to llm_active_prompt_id, so the mode now names that prompt
    // directly.
    EXPECT_EQ(settings["llm_mode"], "mine");
    EXPECT_EQ(settings["profiles_list"][0]["llm"], (Json{{"mode", "profmode-work"}}));
    // A custom mode with no prompt has nothing to refer to and falls back to "improve".
    EXPECT_EQ(settings["profiles_list"][1]["llm"], (Json{{"mode", "improve"}}));
    for (const char* gone : {"llm_custom_prompt", "llm_active_prompt_id", "llm_custom_prompts", "llm_mode_prompts"})
        EXPECT_FALSE(settings.contains(gone)) << gone;
    // Without the marker the capitalisation step switches the setting on. The later run returning
    // false shows that it happens once.
    EXPECT_EQ(settings["auto_capitalize_enabled"], true);
    EXPECT_FALSE(engine::settings::run_startup_migrations(context, settings));
}

TEST(StartupMigrations, MissingBuiltinModesAreInsertedAfterTheLastBuiltin) {
    // Starts with one built-in mode followed by a user's mode, so appending at the end and
    // inserting after the built-in give different orders.
    Json modes = Json::array({builtin_modes("en")[0], Json{{"id", "x"}, {"name", "X"}, {"prompt", ""}, {"builtin", false}}});
    Json settings = {{"llm_modes", modes}, {"auto_capitalize_migrated_v1", true}};
    EXPECT_TRUE(engine::settings::run_startup_migrations(kContext, settings));
    EXPECT_EQ(ids_of(settings["llm_modes"]), Json::array({"improve", "formal", "concise", "self-correction", "x"}));
}

TEST(StartupMigrations, ServiceAndEngineFollowTheResolvedRecogniser) {
    Json settings = {{"auto_capitalize_migrated_v1", true}, {"llm_modes", builtin_modes("en")},
                     {"service", "faster-whisper"}, {"engine", "gigaam"}};
    // The last text, "whisper-cpp", wins over both the service and the engine found in the
    // settings, even though those two disagree with each other.
    const MigrationContext context{"en", "faster-whisper", "gigaam", "whisper-cpp"};
    EXPECT_TRUE(engine::settings::run_startup_migrations(context, settings));
    EXPECT_EQ(settings["service"], "whisper-cpp");
    EXPECT_EQ(settings["engine"], "whisper-cpp");
}

class InitEngineTest : public EngineTest {
protected:
    void TearDown() override {
        // The history database is shared by the whole process. Taking it out before the base class
        // tears down keeps an open one from reaching the next test.
        engine::history::take_history_db();
        EngineTest::TearDown();
    }
};

TEST_F(InitEngineTest, ResolvesTheEngineKind) {
    struct Case {
        std::string service;
        std::string engine;
        EngineKind kind;
    };
    // A service that names a local engine decides; otherwise the engine setting does. "Parakeet"
    // with a capital is not recognised as a service, so "gigaam" is used. "larkspeech" as engine
    // leads to Parakeet, and an unknown engine falls back to Whisper.
    const std::vector<Case> cases = {
        {"faster-whisper", "gigaam", EngineKind::Whisper},  {"parakeet", "whisper-cpp", EngineKind::Parakeet},
        {"Parakeet", "gigaam", EngineKind::GigaAM},         {"openai", "gigaam", EngineKind::GigaAM},
        {"openai", "larkspeech", EngineKind::Parakeet},     {"openai", "anything", EngineKind::Whisper},
        {"gigaam", "whisper-cpp", EngineKind::GigaAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + "/" + c.engine);
        set_settings({{"service", c.service}, {"engine", c.engine}, {"legacy", "x"}});
        // "done" says that no legacy history is waiting, so init_engine may create the database.
        // PendingLegacyHistoryKeepsTheDatabaseFromBeingCreated shows the opposite state.
        write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
        engine::init_engine(engine::history::history_db(), nullptr);
        EXPECT_EQ(engine::inference::active_engine(), c.kind);
        // The resolved engine is also written back, so the file and the running engine agree even
        // when the service overruled the setting.
        EXPECT_EQ(settings_on_disk()["engine"], engine::inference::engine_id(c.kind));
    }
}

TEST_F(InitEngineTest, SecondRunChangesNothingAndReopensTheHistory) {
    // Each member here triggers a different start-up step, so the quiet second run covers all of
    // them at once.
    set_settings({{"service", "faster-whisper"}, {"use_gpu", false}, {"voice_commands_test_mode", true},
                  {"openai_api_key", "sk-plain-0001"}, {"llm_provider", "openai"}, {"llm_api_key", "shared-key"}});
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    LogCapture logs;

    engine::init_engine(engine::history::history_db(), nullptr);

    auto disk = settings_on_disk();
    EXPECT_EQ(disk["service"], "whisper-cpp");
    EXPECT_FALSE(disk.contains("use_gpu"));
    // The test mode does not survive a start, even when the file had it switched on.
    EXPECT_EQ(disk["voice_commands_test_mode"], false);
    EXPECT_EQ(disk["openai_api_key"], "");
    EXPECT_EQ(keyring::get_secret_setting("openai_api_key"), "sk-plain-0001");
    // The shared LLM key is copied to the provider's own entry, and stays.
    EXPECT_EQ(keyring::get_secret_setting("llm_api_key_openai"), "shared-key");
    EXPECT_EQ(logs.count(log::Level::Info, "Migrated legacy LLM key into per-provider slot 'llm_api_key_openai'"), 1u);
    EXPECT_TRUE(fs::exists(data_paths::history_db_path()));
    // The lock is a temporary that ends with this statement. Keeping it in a variable would hold
    // the database while init_engine runs again.
    EXPECT_TRUE(engine::history::lock_history_db());
    EXPECT_EQ(logs.count(log::Level::Info, "Engine initialized: type=whisper-cpp"), 1u);

    const auto text = read_file(data_paths::settings_path());
    // Equal file text cannot reveal a rewrite with the same content; the time of the last own
    // write can.
    const auto stamp = settings_cache::last_own_settings_write_ms();
    engine::init_engine(engine::history::history_db(), nullptr);
    EXPECT_EQ(read_file(data_paths::settings_path()), text);
    EXPECT_EQ(settings_cache::last_own_settings_write_ms(), stamp) << "the second run writes nothing";
    // The same LogCapture spans both runs, so a count still at one means the second run did not
    // copy the key again.
    EXPECT_EQ(logs.count(log::Level::Info, "Migrated legacy LLM key into per-provider slot 'llm_api_key_openai'"), 1u);
    EXPECT_TRUE(engine::history::lock_history_db());
}

// The clean-up of old recordings runs once, over the database init_engine
// was handed and once that database is open (it keeps the starred entries'
// recordings).
TEST_F(InitEngineTest, RunsTheCleanUpOfOldRecordingsOverItsOpenDatabase) {
    set_settings({{"service", "whisper-cpp"}});
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    // Static storage lets the lambda use the vector without a capture, and only a lambda without
    // captures converts to a plain function pointer.
    static std::vector<std::pair<engine::history::HistoryDb*, bool>> cleaned;
    // A static vector outlives the test body, so a repeated run in the same process would
    // otherwise start with old entries.
    cleaned.clear();
    engine::init_engine(engine::history::history_db(), [](engine::history::HistoryDb& db) {
        // Tries the lock during the callback and records the outcome, since a check after
        // init_engine returns could not tell whether the database was open in time.
        cleaned.emplace_back(&db, static_cast<bool>(engine::history::lock_history_db(db)));
    });
    // ASSERT stops the test here on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned.front().first, &engine::history::history_db());
    EXPECT_TRUE(cleaned.front().second) << "the database is open when the clean-up runs";
}

TEST_F(InitEngineTest, FreshSettingsGetTheBuiltinModesInTheInterfaceLanguage) {
    struct Case {
        const char* name;
        Json settings;
        std::vector<std::string> names;
        const char* improve_prompt_start;
    };
    // With no language set, the names and prompts come out in Russian. The ids are the same in
    // both cases, so code that looks up a mode does not depend on the language.
    const std::vector<Case> cases = {
        {"language missing: Russian", {{"llm_modes", Json::array()}},
         {"Улучшить", "Официальный стиль", "Кратко", "Убрать самопоправки"}, "Исправь ТОЛЬКО пунктуацию"},
        {"English interface", {{"llm_modes", Json::array()}, {"language", "en"}},
         {"Improve", "Formal", "Concise", "Remove self-corrections"}, "Fix ONLY punctuation"},
    };
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_settings(c.settings);
        engine::init_engine(engine::history::history_db(), nullptr);
        const Json modes = settings_on_disk()["llm_modes"];
        EXPECT_EQ(ids_of(modes), Json::array({"improve", "formal", "concise", "self-correction"}));
        // The loop below indexes modes by the number of expected names, so a shorter array has to
        // end the test first.
        ASSERT_EQ(modes.size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(modes[i]["name"], c.names[i]);
            EXPECT_EQ(modes[i]["builtin"], true);
        }
        EXPECT_TRUE(modes[0]["prompt"].get<std::string>().starts_with(c.improve_prompt_start)) << modes[0]["prompt"];
        EXPECT_NE(modes[3]["prompt"], modes[0]["prompt"]) << "each mode keeps its own prompt";
    }
}

TEST_F(InitEngineTest, PendingLegacyHistoryKeepsTheDatabaseFromBeingCreated) {
    set_settings(Json::object());
    // A "pending:" marker with a path means an older history may still be brought over, so no new
    // database may take its place.
    write_file(data_paths::data_dir() / legacy::kMarkerName, "pending:/media/old-install");
    LogCapture logs;

    engine::init_engine(engine::history::history_db(), nullptr);

    EXPECT_FALSE(fs::exists(data_paths::history_db_path()));
    // The lock comes back empty when no database is open, so code that uses the history has to
    // test it first.
    EXPECT_FALSE(engine::history::lock_history_db());
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "History database init failed: a legacy history may still be migrated; creating an empty one "
                         "would abandon it"),
              1u);
}

// A damaged settings.json is kept aside and replaced before the migrations
// run on it; start-up goes on.
TEST_F(InitEngineTest, DamagedSettingsFileIsKeptAsideAndStartupGoesOn) {
    // This is valid JSON but an array, so parsing alone does not reveal the damage; the settings
    // have to be an object.
    write_file(data_paths::settings_path(), "[1, 2]");
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    LogCapture logs;
    engine::init_engine(engine::history::history_db(), nullptr);
    EXPECT_TRUE(nlohmann::json::parse(read_file(data_paths::settings_path())).is_object());
    // No migration error may appear, which shows that the replacement happened before the
    // migrations ran.
    EXPECT_TRUE(logs.containing("Failed during startup settings migrations: ").empty());
    EXPECT_EQ(logs.containing("settings.json recreated from defaults after corruption (backup: ").size(), 1u);
    EXPECT_TRUE(engine::history::lock_history_db());
}

TEST_F(InitEngineTest, GpuHintOnlyWhenBothAcceleratorsAreCpu) {
    platform::GpuAdapter gpu;
    gpu.name = "Test iGPU";
    gpu.vendor_id = 0x8086;
    gpu.device_id = 0x46a6;
    sim->gpu->set_adapters({gpu});
    // Adapters are cached for the process. Dropping the cache makes the next query see the
    // simulated one instead of an earlier test's list.
    engine::inference::invalidate_gpu_cache();
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    // The third value is the expected number of hints. One accelerator left on "auto" is enough to
    // silence the hint, whereas the SSL warning appears in both cases.
    for (auto [whisper, ort, hinted] : {std::tuple{"cpu", "cpu", 1u}, std::tuple{"cpu", "auto", 0u}}) {
        SCOPED_TRACE(std::string(whisper) + "/" + ort);
        set_settings({{"whisper_accelerator", whisper}, {"ort_accelerator", ort}, {"disable_ssl_remote_server", true}});
        // A new capture for each pass starts the counts at zero.
        LogCapture logs;
        engine::init_engine(engine::history::history_db(), nullptr);
        EXPECT_EQ(logs.containing("GPU acceleration available (Test iGPU) but").size(), hinted);
        EXPECT_EQ(logs.containing("SSL verification for remote server is DISABLED").size(), 1u);
    }
    // Removes the simulated adapter from the cache, so later tests in this process do not find it.
    engine::inference::invalidate_gpu_cache();
}

TEST_F(InitEngineTest, RecordingAuditCountsMissingAndOrphanFiles) {
    set_settings(Json::object());
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    engine::init_engine(engine::history::history_db(), nullptr);
    const auto dir = data_paths::recordings_dir();
    // kept.wav gets both a file and a row, orphan.wav only a file, and deleted.wav below only a
    // row, so each kind of mismatch occurs once.
    write_file(dir / "kept.wav", "RIFF");
    write_file(dir / "orphan.wav", "RIFF");
    {
        // The inner scope gives the lock back before audit_recordings needs the same database.
        auto held = engine::history::lock_history_db();
        ASSERT_TRUE(held);
        for (const auto& p : {dir / "kept.wav", dir / "deleted.wav"}) {
            auto stmt = held.connection()->prepare("INSERT INTO transcriptions (timestamp, text, audio_path) VALUES ('2026-01-01 10:00:00', 't', ?1)");
            ASSERT_TRUE(stmt) << stmt.error();
            ASSERT_TRUE(stmt->bind(1, p.string()));
            ASSERT_TRUE(stmt->run());
        }
    }
    LogCapture logs;
    engine::audit_recordings(engine::history::history_db());
    EXPECT_EQ(logs.count(log::Level::Info,
                         "Recording audit: 1 DB row(s) reference missing files, 1 orphan WAV file(s) not in history (kept "
                         "untouched)"),
              1u);
    // The audit only counts: a file without a row stays on disk.
    EXPECT_TRUE(fs::exists(dir / "orphan.wav"));
}

// A data folder copied from another home keeps that home's paths in its rows;
// the recordings play from this folder by name, so the audit finds each one.
TEST_F(InitEngineTest, RecordingAuditMatchesRowsCopiedFromAnotherHome) {
    set_settings(Json::object());
    write_file(data_paths::data_dir() / legacy::kMarkerName, "done");
    engine::init_engine(engine::history::history_db(), nullptr);
    const auto dir = data_paths::recordings_dir();
    // This folder differs from recordings_dir(), so only the file name can link a row to a
    // recording.
    const fs::path other_home = "/home/someone-else/.local/share/Brimvale/recordings";
    {
        auto held = engine::history::lock_history_db();
        ASSERT_TRUE(held);
        for (const auto* name : {"a.wav", "b.wav", "gone.wav"}) {
            // Two of the three recordings exist in this folder. The string_view makes the
            // comparison look at the text; comparing the bare pointers would not.
            if (std::string_view(name) != "gone.wav") write_file(dir / name, "RIFF");
            auto stmt = held.connection()->prepare(
                "INSERT INTO transcriptions (timestamp, text, audio_path) VALUES ('2026-01-01 10:00:00', 't', ?1)");
            ASSERT_TRUE(stmt) << stmt.error();
            ASSERT_TRUE(stmt->bind(1, (other_home / name).string()));
            ASSERT_TRUE(stmt->run());
        }
    }
    LogCapture logs;
    engine::audit_recordings(engine::history::history_db());
    // Three rows meet two files: a.wav and b.wav match by name, and gone.wav is the one missing.
    // Comparing whole paths would report three missing files and two orphans instead.
    EXPECT_EQ(logs.count(log::Level::Info,
                         "Recording audit: 1 DB row(s) reference missing files, 0 orphan WAV file(s) not in history (kept "
                         "untouched)"),
              1u);
}

}  // namespace
}  // namespace brimvale::testing
