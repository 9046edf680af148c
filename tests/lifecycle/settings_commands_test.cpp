#include "settings_commands_fixture.hpp"

#include "commands/engine_command_checks.hpp"
#include "platform/sim/sim_file_system.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace brimvale::testing {
namespace {

namespace es = engine::settings;

// --- set_setting ---

TEST_F(SettingsCommandTest, SetSettingRefusalsLeaveTheFileAlone) {
    struct Case {
        Json params;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"key", "foo"}, {"value", 1}}, "Command error: Unknown setting key: 'foo'"},
        {{{"key", "language"}, {"value", "de"}},
         "Command error: Validation failed: 'language': value String(\"de\") not in allowed values "
         "[String(\"ru\"), String(\"en\")]"},
        {{{"value", 1}}, "Command error: Missing 'key' parameter"},
        {{{"key", 5}, {"value", 1}}, "Command error: Missing 'key' parameter"},
        {{{"key", "language"}}, "Command error: Missing 'value' parameter"},
    };
    const std::string before = settings_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(error_text(es::set_setting(hooks, c.params)), c.error);
        EXPECT_EQ(settings_text(), before);
    }
    EXPECT_TRUE(events.names().empty());
}

TEST_F(SettingsCommandTest, UnknownKeyIsRefusedEvenWhenTheFileHoldsIt) {
    set_settings(Json{{"foo", 1}, {"language", "en"}});
    EXPECT_EQ(error_text(es::set_setting(hooks, {{"key", "foo"}, {"value", 2}})), "Command error: Unknown setting key: 'foo'");
}

TEST_F(SettingsCommandTest, MaskedOrEmptyApiKeyIsSkippedAndTheFileStaysByteIdentical) {
    ASSERT_TRUE(keyring::keyring_store("openai_api_key", "sk-stored-value-1234"));
    const std::string before = settings_text();
    for (const Json& value : {Json("****1234"), Json("")}) {
        SCOPED_TRACE(value.dump());
        auto answer = es::set_setting(hooks, {{"key", "openai_api_key"}, {"value", value}});
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, (Json{{"key", "openai_api_key"}, {"skipped", "masked_or_empty"}, {"success", true}}));
        EXPECT_EQ(settings_text(), before);
    }
    EXPECT_EQ(*keyring::keyring_read("openai_api_key"), std::optional<std::string>("sk-stored-value-1234"));
    EXPECT_TRUE(events.names().empty());
}

TEST_F(SettingsCommandTest, SetSettingWritesAnnouncesAndAnswers) {
    auto answer = es::set_setting(hooks, {{"key", "language"}, {"value", "ru"}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"key", "language"}, {"success", true}, {"synced_model", nullptr}}));
    EXPECT_EQ(settings_on_disk()["language"], "ru");
    EXPECT_EQ(settings_cache::get_str("language", ""), "ru");
    EXPECT_EQ(events.payloads("bv:settings_changed"), (std::vector<Json>{{{"key", "language"}, {"value", "ru"}}}));
    EXPECT_EQ(init_runs, 0);
    EXPECT_TRUE(reloads.empty());
}

TEST_F(SettingsCommandTest, ApiKeyEventCarriesTheMaskedValueOnly) {
    auto answer = es::set_setting(hooks, {{"key", "openai_api_key"}, {"value", "sk-secret-abcd"}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(events.payloads("bv:settings_changed"),
              (std::vector<Json>{{{"key", "openai_api_key"}, {"value", "****abcd"}}}));
    EXPECT_EQ(settings_on_disk()["openai_api_key"], "");
}

TEST_F(SettingsCommandTest, PlaintextFallbackWarnsTheInterfaceOncePerProcess) {
    sim->credentials->set_available(false);
    ASSERT_TRUE(es::set_setting(hooks, {{"key", "openai_api_key"}, {"value", "sk-one-111111"}}));
    ASSERT_TRUE(es::bulk_update_settings(hooks, {{"updates", {{"llm_api_key", "sk-two-222222"}}}}));
    EXPECT_EQ(events.payloads("bv:keyring_unavailable").size(), 1u);
    EXPECT_EQ(settings_on_disk()["openai_api_key"], "sk-one-111111");
    // The warning comes before the change it explains.
    const auto names = events.names();
    EXPECT_EQ(names.front(), "bv:keyring_unavailable");
}

// --- reactions ---

TEST_F(SettingsCommandTest, ReactionsOfSingleKeyWrites) {
    struct Case {
        const char* key;
        Json value;
        engine::inference::GpuChangeEffect gpu;
        int inits;
        std::vector<std::string> reloads;
        std::vector<std::string> extra_events;
    };
    using E = engine::inference::GpuChangeEffect;
    const std::vector<Case> cases = {
        {"service", "parakeet", E::ReloadModel, 1, {"base"}, {}},
        {"engine", "gigaam", E::ReloadModel, 1, {"base"}, {}},
        {"whisper_accelerator", "cpu", E::ReloadModel, 0, {"base"}, {}},
        {"gpu_device", "1", E::ReloadModel, 0, {"base"}, {}},
        {"gpu_device", "2", E::Unchanged, 0, {}, {"bv:gpu_reload_skipped"}},
        {"gpu_device", "3", E::RestartRequired, 0, {}, {"bv:gpu_restart_required"}},
        {"model_size", "small", E::ReloadModel, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        init_runs = 0;
        reloads.clear();
        events.clear();
        gpu_effect = c.gpu;
        auto answer = es::set_setting(hooks, {{"key", c.key}, {"value", c.value}});
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(init_runs, c.inits);
        EXPECT_EQ(reloads, c.reloads);
        for (const auto& e : c.extra_events) EXPECT_EQ(events.payloads(e).size(), 1u) << e;
    }
}

TEST_F(SettingsCommandTest, RecogniserChangeAnnouncesTheEngineAfterReinitialising) {
    model_loaded = false;
    ASSERT_TRUE(es::set_setting(hooks, {{"key", "service"}, {"value", "openai"}}));
    EXPECT_EQ(init_runs, 1);
    const auto changes = events.payloads("bv:settings_changed");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), (Json{{"key", "engine"}, {"value", "whisper-cpp"}}));
    EXPECT_TRUE(reloads.empty());  // a cloud service has no model to reload
}

TEST_F(SettingsCommandTest, FailedReinitialisationFailsTheCommandAfterTheWrite) {
    init_failure = "boom";
    auto answer = es::set_setting(hooks, {{"key", "service"}, {"value", "gigaam"}});
    EXPECT_EQ(error_text(answer), "Engine error: Engine init failed: boom");
    EXPECT_EQ(events.payloads("bv:error"),
              (std::vector<Json>{{{"code", "BV-E5001"}, {"kind", "internal"}, {"message", "Engine init failed: boom"}}}));
    EXPECT_EQ(settings_on_disk()["service"], "gigaam");
    EXPECT_TRUE(reloads.empty());

    auto bulk = es::bulk_update_settings(hooks, {{"updates", {{"engine", "whisper-cpp"}}}});
    EXPECT_EQ(error_text(bulk), "Engine error: Engine init failed: boom");
}

// A folder that takes no writes is the disk's trouble, not a wrong value:
// the answer says storage whichever step of the write refused.
TEST_F(SettingsCommandTest, AWriteTheDiskRefusesIsAStorageError) {
    using platform::sim::FsOp;
    const struct {
        FsOp op;
        std::errc error;
    } cases[] = {
        {FsOp::OpenWrite, std::errc::read_only_file_system},
        {FsOp::Write, std::errc::no_space_on_device},
        {FsOp::Rename, std::errc::no_space_on_device},
    };
    const std::string before = settings_on_disk().dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::make_error_code(c.error).message());
        auto disk = std::make_shared<platform::sim::SimFileSystem>();
        disk->fail(c.op, {}, std::make_error_code(c.error));
        platform::install_file_system(disk);
        auto answer = es::set_setting(hooks, {{"key", "theme"}, {"value", "light"}});
        platform::install_file_system(nullptr);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code(), ErrorCode::Storage) << answer.error().display();
    }
    EXPECT_EQ(settings_on_disk().dump(), before);
}

// The start failure's event keeps its own code and names the kind of its
// cause, by which the window words it; the answer carries that kind as its code.
TEST_F(SettingsCommandTest, FailedReinitialisationNamesTheKindOfItsCause) {
    struct Case {
        std::optional<int> errno_value;
        std::string kind;
    };
    const Case cases[] = {{ENOENT, "not_found"}, {EACCES, "storage"}, {EIO, "storage"}, {std::nullopt, "internal"}};
    // Each case changes the service, so each one re-initialises.
    const char* services[] = {"gigaam", "whisper-cpp"};
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        init_failure = "cannot open the model";
        init_failure_errno = c.errno_value;
        events.clear();
        auto answer = es::set_setting(hooks, {{"key", "service"}, {"value", services[n++ % 2]}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(error_code_name(answer.error().code()), c.kind);
        const auto payloads = events.payloads("bv:error");
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0]["code"], "BV-E5001");
        EXPECT_EQ(payloads[0]["kind"], c.kind);
        EXPECT_EQ(payloads[0]["message"].get<std::string>().rfind("Engine init failed: ", 0), 0u) << payloads[0];
    }
}

// --- bulk_update_settings ---

TEST_F(SettingsCommandTest, EmptyBulkUpdateTouchesNothing) {
    const auto stamp = std::filesystem::last_write_time(data_paths::settings_path());
    auto answer = es::bulk_update_settings(hooks, {{"updates", Json::object()}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"applied":[],"success":true})");
    EXPECT_EQ(std::filesystem::last_write_time(data_paths::settings_path()), stamp);
    EXPECT_TRUE(events.names().empty());
}

TEST_F(SettingsCommandTest, BulkUpdateWithAnUnknownKeyWritesNothing) {
    const std::string before = settings_text();
    auto answer = es::bulk_update_settings(hooks, {{"updates", {{"language", "ru"}, {"zzz_unknown", 1}}}});
    EXPECT_EQ(error_text(answer), "Command error: Unknown setting key: 'zzz_unknown'");
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(error_text(es::bulk_update_settings(hooks, {{"updates", 3}})),
              "Command error: Missing 'updates' object in bulk_update_settings");
}

TEST_F(SettingsCommandTest, BulkUpdateAppliesAnnouncesAndReloadsForAModel) {
    auto answer = es::bulk_update_settings(hooks, {{"settings", {{"language", "ru"}, {"model_size", "small"}}}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"applied", {"language", "model_size"}}, {"success", true}, {"synced_model", nullptr}}));
    EXPECT_EQ(events.payloads("bv:settings_changed"),
              (std::vector<Json>{{{"key", "*"}, {"values", {{"language", "ru"}, {"model_size", "small"}}}}}));
    EXPECT_EQ(reloads, std::vector<std::string>{"small"});
    EXPECT_EQ(init_runs, 0);
}

TEST_F(SettingsCommandTest, BulkValidationMessageNamesTheKey) {
    EXPECT_EQ(error_text(es::bulk_update_settings(hooks, {{"updates", {{"audio_feedback_volume", 101}}}})),
              "Command error: Validation failed for 'audio_feedback_volume': 'audio_feedback_volume': 101 above "
              "maximum 100");
}

TEST_F(SettingsCommandTest, LlmModelIdIsRefusedAsASpeechModelOnEveryWritePath) {
    es::set_local_llm_catalog_lookup([](const std::string& id) { return id == "qwen2.5-1.5b-instruct"; });
    const std::string refusal =
        "Command error: Refusing to set 'model_size' to LLM model id 'qwen2.5-1.5b-instruct' (not a speech model)";
    const std::string before = settings_text();
    EXPECT_EQ(error_text(es::set_setting(hooks, {{"key", "model_size"}, {"value", "qwen2.5-1.5b-instruct"}})), refusal);
    EXPECT_EQ(error_text(es::bulk_update_settings(hooks, {{"updates", {{"model_size", "qwen2.5-1.5b-instruct"}}}})), refusal);
    const auto file = data_root() / "import-llm.json";
    write_file(file, R"({"model_size": "qwen2.5-1.5b-instruct"})");
    EXPECT_EQ(error_text(es::import_settings(hooks, {{"path", file.string()}})),
              "Command error: Import validation failed:\n" + refusal);
    EXPECT_EQ(settings_text(), before);
}

// --- reads ---

TEST_F(SettingsCommandTest, GetSettingsMasksKeysAndNamesFailedStoreReads) {
    set_settings(Json{{"openai_api_key", "sk-plain-9876"}, {"yandex_api_key", ""}, {"language", "en"}});
    ASSERT_TRUE(keyring::keyring_store("yandex_api_key", "ya-stored-5555"));
    auto all = es::get_settings(Json::object());
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["openai_api_key"], "****9876");
    EXPECT_EQ((*all)["yandex_api_key"], "****5555");
    EXPECT_FALSE(all->contains("_keyring_read_errors"));
    EXPECT_EQ(*es::get_setting({{"key", "yandex_api_key"}}), "****5555");
    EXPECT_EQ(*es::get_setting({{"key", "language"}}), "en");
    EXPECT_EQ(*es::get_setting({{"key", "absent_key"}}), nullptr);

    sim->credentials->set_available(false);
    auto degraded = es::get_settings(Json::object());
    ASSERT_TRUE(degraded);
    EXPECT_EQ((*degraded)["openai_api_key"], "****9876");
    ASSERT_TRUE(degraded->contains("_keyring_read_errors"));
    EXPECT_EQ((*degraded)["_keyring_read_errors"].front(), "yandex_api_key");
    EXPECT_TRUE(error_text(es::get_setting({{"key", "yandex_api_key"}})).starts_with(
        "Settings error: Could not read stored key 'yandex_api_key': "));
}

TEST_F(SettingsCommandTest, MissingStoreIsWarnedOnceWhileTheInterfacePolls) {
    set_settings(Json{{"openai_api_key", "sk-plain-9876"}, {"language", "en"}});
    sim->credentials->set_available(false);
    LogCapture logs;
    for (int poll = 0; poll < 5; ++poll) {
        auto all = es::get_settings(Json::object());
        ASSERT_TRUE(all);
        EXPECT_EQ((*all)["_keyring_read_errors"].size(), keyring::kSecretSettingKeys.size() - 1);
        (void)es::get_setting({{"key", "yandex_api_key"}});
    }
    const auto failures = logs.containing("keyring read failed");
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(), [](const auto& r) { return r.level == log::Level::Warn; }),
              1);
    // The keys the store could not take stay readable from the file.
    EXPECT_EQ(*es::get_setting({{"key", "openai_api_key"}}), "****9876");
}

// --- export, import, reset ---

TEST_F(SettingsCommandTest, ExportNeverContainsAnApiKey) {
    set_settings(Json{{"openai_api_key", "sk-plain-9876"}, {"language", "en"}});
    ASSERT_TRUE(keyring::keyring_store("llm_api_key", "kept-in-store"));
    const auto out = make_temp_dir("settings-export") / "exported.json";  // not the program's own folder
    auto answer = es::export_settings({{"path", out.string()}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["status"], "ok");
    const std::string text = read_file(out);
    EXPECT_EQ(text.find("sk-plain"), std::string::npos);
    EXPECT_EQ(text.find("kept-in-store"), std::string::npos);
    EXPECT_EQ(Json::parse(text)["openai_api_key"], "");
}

TEST_F(SettingsCommandTest, ImportSizeLimitIsExactly2MiB) {
    const auto big = data_root() / "big.json";
    // A JSON object padded with spaces to the exact size.
    const auto make = [&](std::size_t size) {
        std::string body = R"({"language": "ru"})";
        body.append(size - body.size(), ' ');
        write_file(big, body);
    };
    make(2'097'153);
    EXPECT_EQ(error_text(es::import_settings(hooks, {{"path", big.string()}})),
              "Settings error: Import file is too large (2048 KB, limit 2048 KB)");
    EXPECT_EQ(settings_on_disk()["language"], "en");
    make(2'097'152);
    auto answer = es::import_settings(hooks, {{"path", big.string()}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(settings_on_disk()["language"], "ru");
}

TEST_F(SettingsCommandTest, ImportSkipsSecretsAndUnknownKeysAndReportsThem) {
    const auto file = data_root() / "import.json";
    write_file(file, R"({"openai_api_key": "sk-imported-1", "foo": 1, "language": "ru"})");
    auto answer = es::import_settings(hooks, {{"path", file.string()}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"imported_keys", {"foo", "language", "openai_api_key"}},
                             {"skipped_keys", {"foo", "openai_api_key"}},
                             {"status", "ok"}}));
    const Json now = settings_on_disk();
    EXPECT_FALSE(now.contains("foo"));
    EXPECT_EQ(now["openai_api_key"], "");
    EXPECT_EQ(now["language"], "ru");
    EXPECT_EQ(events.payloads("bv:settings_changed"), (std::vector<Json>{{{"key", "*"}}}));
    EXPECT_EQ(init_runs, 0);
}

TEST_F(SettingsCommandTest, ImportReportsEveryViolationAndReinitialisesForAnEngineChange) {
    const auto file = data_root() / "import-bad.json";
    write_file(file, R"({"language": "de", "audio_feedback_volume": 101, "foo": "unknown is fine"})");
    EXPECT_EQ(error_text(es::import_settings(hooks, {{"path", file.string()}})),
              "Command error: Import validation failed:\n"
              "'audio_feedback_volume': 101 above maximum 100\n"
              "'language': value String(\"de\") not in allowed values [String(\"ru\"), String(\"en\")]");

    struct Case {
        const char* text;
        std::string error;
    };
    const std::vector<Case> shapes = {
        {"[1, 2]", "Settings error: Import file is not a JSON object"},
        {"{not json", "Settings error: The file is not a settings export"},
        {R"({"voice_commands_list": [1]})",
         "Command error: Import validation failed:\nvoice_commands_list[0] is not a valid command: "},
    };
    for (const auto& c : shapes) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        EXPECT_TRUE(error_text(es::import_settings(hooks, {{"path", file.string()}})).starts_with(c.error));
    }

    write_file(file, R"({"engine": "gigaam"})");
    init_failure = "ignored for an import";
    ASSERT_TRUE(es::import_settings(hooks, {{"path", file.string()}}));
    EXPECT_EQ(init_runs, 1);
    EXPECT_TRUE(reloads.empty());
}

TEST_F(SettingsCommandTest, ResetRestoresDefaultsAndDeletesStoredKeys) {
    ASSERT_TRUE(keyring::keyring_store("openai_api_key", "sk-gone-after-reset"));
    auto answer = es::reset_settings(Json::object());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"status", "ok"}}));
    EXPECT_EQ(settings_on_disk(), Json::parse(read_file(resolve_resource_path("settings.default.json"))));
    EXPECT_EQ(*keyring::keyring_read("openai_api_key"), std::nullopt);
    EXPECT_EQ(events.payloads("bv:settings_changed"), (std::vector<Json>{{{"key", "*"}}}));
    EXPECT_EQ(init_runs, 0);
}

TEST_F(SettingsCommandTest, ReadTextFileLimitAndAnswer) {
    const auto file = make_temp_dir("read-text") / "note.txt";
    write_file(file, "hello");
    EXPECT_EQ(*es::read_text_file({{"path", file.string()}}), (Json{{"content", "hello"}}));
    write_file(file, std::string(2'097'153, 'x'));
    EXPECT_EQ(error_text(es::read_text_file({{"path", file.string()}})),
              "Settings error: File is too large to import (2048 KB, limit 2048 KB)");
}

TEST_F(SettingsCommandTest, ReadTextFileNeverHandsOutTheProgramsOwnFiles) {
    const auto settings = data_root() / "settings.json";
    write_file(settings, R"({"remote_server_url": "http://u:secret@host"})");
    const auto user = make_temp_dir("read-own");
    fs::create_hard_link(settings, user / "hard.json");
    fs::create_symlink(settings, user / "soft.json");
    const fs::path pipe = user / "pipe.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {settings, "Command error: Refusing to read the program's own file: '" + settings.string() + "'"},
        {user / "hard.json", "Command error: Refusing to read the program's own file: '" + (user / "hard.json").string() + "'"},
        // Shown as the intake resolved it.
        {user / "soft.json", "Command error: Refusing to read the program's own file: '" + settings.string() + "'"},
        {pipe, "Command error: Not a regular file: '" + pipe.string() + "'"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.string());
        // The intake hands the handler the canonical path.
        Json params = {{"path", path.string()}};
        auto checked = commands::check_engine_command_arguments(engine::router::EngineCommand::ReadTextFile, params);
        auto answer = checked ? es::read_text_file(params) : AppResult<Json>(tl::unexpected(checked.error()));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), expected);
    }
}

}  // namespace
}  // namespace brimvale::testing
