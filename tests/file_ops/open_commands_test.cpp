// Opening the application's folders and files, a model's folder, a chosen
// folder and https links, on the simulated desktop.

#include "data/data_paths.hpp"
#include "engine/file_ops/folder_openers.hpp"
#include "engine/file_ops/model_folder.hpp"
#include "engine/history/history_clock.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "file_ops_fixture.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"

#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace brimvale::testing {
namespace {

using engine::file_ops::EnvLookup;

// The file operations over a wall clock at 2026-03-01 23:30 UTC, already
// 2 March locally (UTC+2), added to `handlers` in place of the fixture's: the
// audit writer names that day's file by the UTC date.
void register_evening_before_utc_midnight(engine::router::EngineHandlers& handlers) {
    using namespace std::chrono;
    // Adding the two-hour offset gives 01:30 on 2 March, so the local date and the UTC date
    // differ. Code that picked its file by the local date would look for 2026-03-02 and be caught.
    const auto instant = sys_days(year{2026} / 3 / 1) + 23h + 30min;
    engine::file_ops::register_file_ops_commands(handlers, engine::voice_commands::VoiceCommandTime{
        [] { return steady_clock::now(); }, [](milliseconds) {},
        engine::history::fixed_local_clock(instant, hours(2))});
}

// Sets an environment variable for the life of the object (nothing: unset).
class ScopedEnv {
public:
    // The old value is copied into a string before the variable changes, because a later setenv or
    // unsetenv may invalidate the pointer getenv returned. An empty string sets the variable to
    // empty, which is a different state from unset. The name is kept as a bare pointer, so it must
    // outlive the object; the callers pass literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // An unset variable is unset again rather than left empty, since the lookups under test treat
    // the two differently. Objects in one scope are undone in reverse order of construction.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Both commands have the same contract: create the folder if needed, hand it to the opener and
// answer with its path. The answer is compared as a whole object, so an extra or missing field
// fails too.
TEST_F(FileOpsTest, DataFoldersAreCreatedThenOpened) {
    struct Case {
        const char* command;
        fs::path folder;
    };
    const Case cases[] = {{"open_logs_folder", data_paths::logs_dir()},
                          {"open_recordings_folder", data_paths::recordings_dir()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The folder must be absent beforehand, or the later directory check would not prove that
        // the command created it.
        ASSERT_FALSE(fs::exists(c.folder));  // a fresh install
        const auto answer = run_engine_command(c.command, Json::object());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_TRUE(fs::is_directory(c.folder));
        EXPECT_EQ(*answer, (Json{{"success", true}, {"path", c.folder.string()}}));
        // This has to be a fatal check, because calling back() on an empty list is undefined.
        ASSERT_FALSE(opened().empty());
        EXPECT_EQ(opened().back(), c.folder.string());
    }
}

// The command is run twice against one fixed date. With no log for that day it creates and opens
// the logs folder and answers kind "folder"; once the day's file exists it opens that file and
// answers kind "file".
TEST_F(FileOpsTest, VoiceCommandLogOpensTodaysFileElseTheLogsFolder) {
    // This must come before the first command, so that both runs see the pinned date and the file
    // names below can be literals.
    register_evening_before_utc_midnight(handlers_);
    const fs::path logs = data_paths::logs_dir();
    auto answer = run_engine_command("open_voice_commands_log", Json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", logs.string()}, {"kind", "folder"}}));
    EXPECT_TRUE(fs::is_directory(logs));

    // This decoy is written before the second run, so both dates have a file on disk. The path
    // check then passes just for the one dated 2026-03-01.
    write_file(logs / "voice-commands.2026-03-02.log", "local date: not the writer's file\n");
    const fs::path log_file = logs / "voice-commands.2026-03-01.log";
    write_file(log_file, "opened notepad\n");
    answer = run_engine_command("open_voice_commands_log", Json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", log_file.string()}, {"kind", "file"}}));
    EXPECT_EQ(opened().back(), log_file.string());
}

TEST_F(FileOpsTest, ConfigFileIsRecreatedWhenMissingThenOpened) {
    const fs::path settings = data_paths::settings_path();
    ASSERT_FALSE(fs::exists(settings));
    const auto answer = run_engine_command("open_config_file", Json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Checking for a regular file, not mere existence, rules out a folder having been created
    // under the settings name.
    EXPECT_TRUE(fs::is_regular_file(settings));
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", settings.string()}}));
    EXPECT_EQ(opened().back(), settings.string());
}

// The engine name is mapped to a subfolder of models, not used as the folder name: "larkspeech"
// leads to parakeet and "whisper-cpp" to ggml. An absent setting and an unknown name both fall
// back to ggml. The chosen folder is created if it is missing.
TEST_F(FileOpsTest, ModelsFolderFollowsTheEngineSetting) {
    struct Case {
        Json engine;  // null: setting absent
        const char* subfolder;
    };
    const Case cases[] = {{nullptr, "ggml"}, {"larkspeech", "parakeet"}, {"gigaam", "gigaam"}, {"whisper-cpp", "ggml"},
                          {"something-else", "ggml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine.dump());
        // Each row starts from a reset cache, so an engine applied by the previous row cannot
        // decide this one. The null row applies no override, which tests an absent setting rather
        // than a stored null.
        settings_cache::reset_for_testing();
        if (!c.engine.is_null()) settings_cache::apply_setting_overrides({{"engine", c.engine}});
        const fs::path expected = data_paths::data_dir() / "models" / c.subfolder;
        const auto answer = run_engine_command("open_models_folder", Json::object());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, (Json{{"success", true}, {"path", expected.string()}}));
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

// A desktop without a file manager: the failure names no Windows call, and
// the windows are told where the folder is; a file or a refusal is not such a
// case.
TEST_F(FileOpsTest, AFolderNoProgramOpensIsToldWithItsPath) {
    // The tap appends to this list and the final comparison reads it, both under the mutex, so an
    // event delivered on another thread would not race with the check.
    std::vector<Json> told;
    std::mutex mutex;
    // The callback holds references to the local list and mutex, so the tap has to be removed
    // before this test's scope ends. Other events pass through the tap too and are filtered out by
    // name.
    const auto tap = shell_->add_event_tap([&](const std::string& event, const Json& payload) {
        std::lock_guard lock(mutex);
        if (event == "bv:folder_not_opened") told.push_back(payload);
    });
    sim_->opener->fail_all(platform::kOpenNoAssociation);
    const fs::path logs = data_paths::logs_dir();
    const fs::path recordings = data_paths::recordings_dir();
    EXPECT_EQ(run_engine_command("open_logs_folder", Json::object()).error(),
              "Engine error: No program on this desktop opens " + logs.string());
    EXPECT_EQ(run_engine_command("open_recordings_folder", Json::object()).error(),
              "Engine error: No program on this desktop opens " + recordings.string());
    // The config file is a file, not a folder. It fails under the same opener error but must add
    // nothing to the list of told paths.
    EXPECT_FALSE(run_engine_command("open_config_file", Json::object()));
    // The pages tell a folder shown instead from a failure by its reason.
    EXPECT_EQ(engine::file_ops::open_data_folder("logs").error().fields()["reason"], "folder_shown_instead");
    // From here the opener reports a refusal instead of a missing program. The two calls below
    // must fail without sending the event and without a "reason" field.
    sim_->opener->fail_all(platform::kOpenAccessDenied);
    EXPECT_FALSE(run_engine_command("open_logs_folder", Json::object()));
    EXPECT_FALSE(engine::file_ops::open_data_folder("logs").error().fields().contains("reason"));
    shell_->remove_event_tap(tap);
    std::lock_guard lock(mutex);
    // Three of the six failures are told, in call order: the logs command, the recordings command,
    // and the direct open_data_folder("logs") call. The config file and the two refused opens add
    // no entry.
    EXPECT_EQ(told, (std::vector<Json>{{{"path", logs.string()}}, {{"path", recordings.string()}}, {{"path", logs.string()}}}));
}

TEST_F(FileOpsTest, ARefusedOpenIsAnEngineError) {
    sim_->opener->fail_all(platform::kOpenAccessDenied);
    const fs::path logs = data_paths::logs_dir();
    EXPECT_EQ(run_engine_command("open_logs_folder", Json::object()).error(),
              "Engine error: Access denied: " + logs.string());
    // The failed attempt leaves no entry here, so the list holds successful opens and other tests
    // can use its size to detect a refusal.
    EXPECT_TRUE(opened().empty());
}

// A path is accepted when, once resolved, it lies under a known models root; a file then opens its
// containing folder and a folder opens itself. A path outside the roots is a path security error,
// while a missing file inside them is an engine error.
TEST_F(FileOpsTest, ModelFolderIsConfinedToTheModelFolders) {
    const fs::path models = data_paths::data_dir() / "models" / "ggml";
    write_file(models / "ggml-tiny.bin", "model");
    // The file outside really exists and has the same name as the one inside, so its refusal can
    // come from its location and not from a missing file.
    const fs::path outside = make_temp_dir("outside-models");
    write_file(outside / "ggml-tiny.bin", "model");
    const fs::path shared = make_temp_dir("shared-models");
    write_file(shared / "ggml" / "ggml-base.bin", "model");

    struct Case {
        const char* name;
        Json params;
        std::optional<fs::path> opened;  // nothing: refused
        std::string error;
    };
    // The row that steps out starts in data/models/ggml. Its three ".." steps reach models, then
    // the data folder, then that folder's parent, so a plain text prefix check on the unresolved
    // path would wrongly accept it.
    const std::vector<Case> cases = {
        {"a model file opens its folder", {{"path", (models / "ggml-tiny.bin").string()}}, models, ""},
        {"a models folder opens itself", {{"path", models.string()}}, models, ""},
        {"relative steps are resolved first",
         {{"path", (models / ".." / "ggml" / "ggml-tiny.bin").string()}}, models, ""},
        {"outside every root", {{"path", (outside / "ggml-tiny.bin").string()}}, std::nullopt,
         "Path security error: Model path must be within models folder or HuggingFace cache"},
        {"steps out of the models folder",
         {{"path", (models / ".." / ".." / ".." / outside.filename() / "ggml-tiny.bin").string()}}, std::nullopt,
         "Path security error: Model path must be within models folder or HuggingFace cache"},
        {"missing", {{"path", (models / "gone.bin").string()}}, std::nullopt,
         "Engine error: Path not found: No such file or directory"},
        {"no path", Json::object(), std::nullopt, "Path security error: Missing 'path' parameter"},
        {"path not a string", {{"path", 7}}, std::nullopt, "Path security error: Missing 'path' parameter"},
        {"empty path", {{"path", ""}}, std::nullopt, "Path security error: path is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one list of opened paths, so each row compares with the size before it:
        // one more after a success, unchanged after a refusal.
        const auto before = opened().size();
        const auto answer = run_engine_command("open_model_folder", c.params);
        if (c.opened) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, (Json{{"success", true}, {"path", c.opened->string()}}));
            ASSERT_EQ(opened().size(), before + 1);
            EXPECT_EQ(opened().back(), c.opened->string());
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(opened().size(), before);
        }
    }

    // The shared models folder is a root while the setting names it.
    const Json shared_model = {{"path", (shared / "ggml" / "ggml-base.bin").string()}};
    // The same request is refused here and accepted after the override, so the setting alone
    // accounts for the change. What opens is the file's own folder, shared/ggml, not the shared
    // root.
    EXPECT_FALSE(run_engine_command("open_model_folder", shared_model).has_value());
    settings_cache::apply_setting_overrides({{"shared_models_path", shared.string()}});
    const auto answer = run_engine_command("open_model_folder", shared_model);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["path"], (shared / "ggml").string());
}

TEST_F(FileOpsTest, ModelFolderInTheHubCacheUnderHomeWhenHfHomeIsEmpty) {
    const fs::path home = make_temp_dir("home");
    const fs::path snapshot = home / ".cache" / "huggingface" / "hub" / "models--x--tiny" / "snapshots" / "abc";
    write_file(snapshot / "model.onnx", "model");
    const Json params = {{"path", (snapshot / "model.onnx").string()}};

    // HF_HUB_CACHE and USERPROFILE are looked up before HOME, so values from the machine running
    // the test would hide the homes set below. HF_HOME is set to empty, not unset, to show that an
    // empty value is passed over.
    ScopedEnv no_hub_cache("HF_HUB_CACHE", std::nullopt);
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    ScopedEnv empty_hf_home("HF_HOME", "");
    {
        // The inner scope points HOME at a folder that does not contain the snapshot, and the
        // request is refused. When the scope closes HOME is restored, and the same request
        // succeeds under the right home.
        ScopedEnv other_home("HOME", make_temp_dir("other-home").string());
        EXPECT_EQ(run_engine_command("open_model_folder", params).error(),
                  "Path security error: Model path must be within models folder or HuggingFace cache");
    }
    ScopedEnv user_home("HOME", home.string());
    const auto answer = run_engine_command("open_model_folder", params);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", snapshot.string()}}));
}

TEST(HubCacheRoot, FirstNonEmptyVariableWins) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        std::optional<fs::path> root;
    };
    // The first two variables name the root directly, so HF_HOME=/hf gives /hf, while a home
    // folder gets .cache/huggingface appended. Empty values are skipped for HF_HUB_CACHE and
    // HF_HOME but not for USERPROFILE: once that is set, even to empty, HOME is no longer
    // consulted and there is no root.
    const Case cases[] = {
        {"hub cache first", {{"HF_HUB_CACHE", "/hub"}, {"HF_HOME", "/hf"}, {"HOME", "/h"}}, fs::path("/hub")},
        {"empty hub cache skipped", {{"HF_HUB_CACHE", ""}, {"HF_HOME", "/hf"}}, fs::path("/hf")},
        {"empty HF_HOME: home", {{"HF_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.cache/huggingface")},
        {"USERPROFILE before HOME", {{"USERPROFILE", "/p"}, {"HOME", "/h"}}, fs::path("/p/.cache/huggingface")},
        {"an empty USERPROFILE hides HOME", {{"USERPROFILE", ""}, {"HOME", "/h"}}, std::nullopt},
        {"nothing set", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup keeps "absent" (nothing) apart from "present but empty" (an empty string),
        // and the USERPROFILE rows depend on that difference.
        const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(engine::file_ops::hub_cache_root(lookup), c.root);
    }
}

// The executable's folder wins if it holds models, settings.json or the portable marker. Otherwise
// the working folder is used if it holds models, and failing that its parent.
TEST(LegacyBaseDir, ExecutableFolderThenWorkingFolderThenItsParent) {
    const fs::path base = make_temp_dir("legacy");
    const fs::path plain_exe = base / "plain-exe";
    const fs::path models_exe = base / "models-exe";
    const fs::path portable_exe = base / "portable-exe";
    const fs::path settings_dir_exe = base / "settings-dir-exe";
    const fs::path marker_dir_exe = base / "marker-dir-exe";
    const fs::path cwd_with_models = base / "work-models";
    const fs::path cwd_plain = base / "work" / "sub";
    // settings.json and one of the markers are deliberately created as folders. The first still
    // counts, since existence is enough for it; the second does not, since the marker must be a
    // file.
    for (const auto& dir : {plain_exe, models_exe / "models", portable_exe, settings_dir_exe / "settings.json",
                            marker_dir_exe / "brim-vale.portable", cwd_with_models / "models", cwd_plain}) {
        fs::create_directories(dir);
    }
    write_file(portable_exe / "brim-vale.portable", "");

    struct Case {
        const char* name;
        std::optional<fs::path> exe;
        std::optional<fs::path> cwd;
        fs::path expected;
    };
    // With cwd_plain at base/work/sub, the fallback is base/work. The parent of "/" is "/" itself,
    // so the fallback stays at the root, and with neither folder known the answer is ".".
    const Case cases[] = {
        {"exe folder with models", models_exe, cwd_plain, models_exe},
        {"portable marker file", portable_exe, cwd_plain, portable_exe},
        {"a folder named settings.json", settings_dir_exe, cwd_plain, settings_dir_exe},
        {"a marker that is a folder does not count", marker_dir_exe, cwd_plain, cwd_plain.parent_path()},
        {"working folder with models", plain_exe, cwd_with_models, cwd_with_models},
        {"working folder's parent", plain_exe, cwd_plain, cwd_plain.parent_path()},
        {"no executable folder", std::nullopt, cwd_with_models, cwd_with_models},
        {"working folder at the root", std::nullopt, fs::path("/"), fs::path("/")},
        {"nothing known", std::nullopt, std::nullopt, fs::path(".")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::file_ops::legacy_base_dir({c.exe, c.cwd}, platform::file_system()), c.expected);
    }
}

TEST(StripVerbatimPrefix, OnlyExtendedLengthPrefixesChange) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(\\?\C:\models\a.bin)", R"(C:\models\a.bin)"},
        {R"(\\?\UNC\server\share\m)", R"(\\server\share\m)"},
        {R"(\\server\share)", R"(\\server\share)"},
        {"/home/u/models", "/home/u/models"},
        {"", ""},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(engine::file_ops::strip_verbatim_prefix(given), expected);
    }
}

TEST_F(FileOpsTest, FolderPathMustBeAnExistingFolder) {
    const fs::path folder = make_temp_dir("chosen");
    write_file(folder / "notes.txt", "x");
    struct Case {
        const char* name;
        Json params;
        std::string error;  // empty: opened
    };
    // A file and a missing path get the same message. /proc/self is a folder on Linux, yet it is
    // refused for lying outside the allowed directories, so being a folder is not sufficient.
    const Case cases[] = {
        {"a folder", {{"path", folder.string()}}, ""},
        {"a file",
         {{"path", (folder / "notes.txt").string()}},
         "Command error: Not a folder: " + (folder / "notes.txt").string()},
        {"missing",
         {{"path", (folder / "gone").string()}},
         "Command error: Not a folder: " + (folder / "gone").string()},
        {"no path", Json::object(), "Command error: Missing 'path' parameter"},
        {"a system folder", {{"path", "/proc/self"}},
         "Command error: Access denied: path '/proc/self' is outside allowed directories"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = opened().size();
        const auto answer = run_engine_command("open_folder_path", c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, (Json{{"success", true}, {"path", folder.string()}}));
            EXPECT_EQ(opened().back(), folder.string());
        } else {
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(opened().size(), before);
        }
    }
}

TEST_F(FileOpsTest, OnlyLowerCaseHttpsLinksAreOpened) {
    struct Case {
        Json params;
        std::string error;  // empty: opened
    };
    const Case cases[] = {
        {{{"url", "https://example.com/docs"}}, ""},
        {{{"url", "http://x"}}, "Command error: Only https URLs may be opened"},
        {{{"url", "HTTPS://x"}}, "Command error: Only https URLs may be opened"},
        // The intake refuses other schemes before the command runs.
        {{{"url", "file:///etc/passwd"}},
         "Command error: Invalid URL scheme: only http:// and https:// are allowed, got 'file:///etc/passwd'"},
        {Json::object(), "Command error: Missing 'url' parameter"},
        {{{"url", ""}}, "Command error: Only https URLs may be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const auto before = opened().size();
        const auto answer = run_engine_command("open_url", c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, (Json{{"success", true}}));
            ASSERT_EQ(opened().size(), before + 1);
            EXPECT_EQ(opened().back(), c.params["url"]);
        } else {
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(opened().size(), before);
        }
    }
}

TEST_F(FileOpsTest, LinkOpenerFailuresAreCommandErrors) {
    const std::string bad_link = std::string("https://x") + '\n';
    EXPECT_EQ(run_engine_command("open_url", {{"url", bad_link}}).error(),
              "Command error: voice_commands: target contains control character U+000A at byte 9 — refused");
    sim_->opener->fail_all(platform::kOpenNoAssociation);
    EXPECT_EQ(run_engine_command("open_url", {{"url", "https://example.com"}}).error(),
              "Command error: No program on this desktop opens https://example.com");
    EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace brimvale::testing
