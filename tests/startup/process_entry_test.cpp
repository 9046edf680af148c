// The real executable, started as a user or a test harness would start it.

#include "child_process.hpp"
#include "data/resource_path.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kExe = BRIMVALE_EXE;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> tree(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
    return out;
}

// A bare environment: no display, no inherited settings of the machine.
std::map<std::string, std::string> base_env(const fs::path& sandbox) {
    return {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (sandbox / "home").string()},
        {"XDG_CONFIG_HOME", (sandbox / "config-home").string()},
        {"XDG_CACHE_HOME", (sandbox / "cache-home").string()},
        {"TMPDIR", (sandbox / "tmp").string()},
        {"LANG", "C.UTF-8"},
    };
}

TEST(ProcessEntry, AutomatedRunWithoutItsOwnFolderStopsBeforeCreatingAnything) {
    for (const char* data_dir : {"<unset>", ""}) {
        SCOPED_TRACE(data_dir);
        const fs::path sandbox = make_temp_dir("entry");
        const fs::path out = make_temp_dir("entry-out");
        auto env = base_env(sandbox);
        env["BRIMVALE_E2E"] = "1";
        if (std::string_view(data_dir) != "<unset>") env["BRIMVALE_DATA_DIR"] = data_dir;
        ChildProcess child(kExe, {}, env, out);
        ASSERT_EQ(child.wait(30s), 1);
        EXPECT_EQ(child.err(),
                  "BRIMVALE_E2E=1 without BRIMVALE_DATA_DIR: an automated run would write to the real user data "
                  "directory. Point BRIMVALE_DATA_DIR at a throwaway folder.\n");
        EXPECT_EQ(child.out(), "");
        EXPECT_TRUE(tree(sandbox).empty()) << "no folder may be created";
    }
}

TEST(ProcessEntry, AutomatedRunSpelledOtherwisePassesTheGuard) {
    const fs::path sandbox = make_temp_dir("entry");
    const fs::path out = make_temp_dir("entry-out");
    const fs::path data = sandbox / "data";
    auto env = base_env(sandbox);
    env["BRIMVALE_E2E"] = "true";
    env["BRIMVALE_DATA_DIR"] = data.string();
    ChildProcess child(kExe, {}, env, out);
    // Without a display the desktop shell cannot open; everything before it ran.
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "settings.json") || !child.running(); }, 30s));
    child.terminate();
    EXPECT_TRUE(fs::exists(data / "settings.json"));
    EXPECT_EQ(child.err().find("without BRIMVALE_DATA_DIR"), std::string::npos);
}

TEST(ProcessEntry, HeadlessModesAnswerOneJsonLineAndTouchNothing) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--perf-stream-probe", "--perf-bench-device"},
                                                                  {"--perf-stream-probe"}}) {
        SCOPED_TRACE(args.size());
        const fs::path sandbox = make_temp_dir("entry");
        const fs::path out = make_temp_dir("entry-out");
        auto env = base_env(sandbox);
        env["BRIMVALE_DATA_DIR"] = (sandbox / "data").string();
        ChildProcess child(kExe, args, env, out);
        ASSERT_EQ(child.wait(30s), 1);
        // The benchmark flag wins; here it has no value. The probe alone lacks its model.
        const std::string error = args.size() == 2 ? "missing --perf-bench-device value" : "missing --model-path";
        EXPECT_EQ(child.out(), "{\"error\":\"" + error + "\",\"ok\":false}\n");
        EXPECT_TRUE(tree(sandbox).empty());
    }
}

TEST(ProcessEntry, FirstStartMakesFoldersSettingsAndAPlainLogThenFollowsOutsideEdits) {
    const fs::path data = make_temp_dir("first-start");
    const fs::path out = make_temp_dir("entry-out");
    auto env = base_env(make_temp_dir("entry"));
    env["BRIMVALE_E2E"] = "1";
    env["BRIMVALE_DATA_DIR"] = data.string();
    env["BRIMVALE_PLATFORM"] = "sim";
    env["BRIMVALE_IPC_BRIDGE"] = "1";
    ChildProcess child(kExe, {}, env, out);

    const fs::path log_file = data / "logs" / "shell.log";
    auto log_has = [&](const std::string& text) { return read_file(log_file).find(text) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return log_has("settings watcher: watching") || !child.running(); }, 60s))
        << child.err();
    ASSERT_TRUE(child.running()) << child.err();
    const auto started_at = std::chrono::steady_clock::now();

    // Folders and settings.json.
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    const Json settings = Json::parse(read_file(data / "settings.json"));
    EXPECT_EQ(settings["schema_version"], 1);
    std::ifstream defaults_in(resolve_resource_path("settings.default.json"));
    const Json defaults = Json::parse(defaults_in);
    for (const auto& [key, value] : defaults.items()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(settings.contains(key));
    }

    // The log file: one line per record in the column format, no escapes.
    const std::string log = read_file(log_file);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(child.out().find('\x1b'), std::string::npos);
    const std::regex line_format(R"(\[\d\d:\d\d:\d\d\] \[(ERROR|WARN |INFO |DEBUG|TRACE)\] \[[^\]]{8,}\] .*)");
    std::istringstream lines(log);
    int records = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(std::string(30, ' '))) continue;  // continuation of a multi-line record
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_match(line, line_format));
        ++records;
    }
    EXPECT_GT(records, 0);
    EXPECT_NE(log.find("] [INFO ] [APP     ] Brimvale v0.1.0 started"), std::string::npos);
    EXPECT_EQ(log.find("schema migrated"), std::string::npos) << "records from before the logger are discarded";

    // An outside edit, once the start-up's own writes are older than the
    // watcher's 1.5 s window, reaches the running cache.
    std::this_thread::sleep_until(started_at + 1600ms);
    Json edited = settings;
    edited["insert_method"] = "keyboard";
    const fs::path temp = data / "editor.tmp";
    std::ofstream(temp) << edited.dump(2);
    fs::rename(temp, data / "settings.json");
    EXPECT_TRUE(eventually([&] { return log_has("insert_method=keyboard"); }, 10s));
    EXPECT_TRUE(log_has("settings.json changed externally — reloading cache"));
    child.terminate();
}

// Relative path -> size and hash of every regular file under `root`, links
// not followed (short enough to print when a comparison fails).
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(fs::symlink_status(root))) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string bytes = read_file(e.path());
        out[fs::relative(e.path(), root).string()] =
            std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

// The files of `expected` as they are under `root` (the program adds files
// of its own at a start: settings, logs, markers).
std::map<std::string, std::string> those_of(const std::map<std::string, std::string>& expected,
                                            const fs::path& root) {
    const auto all = files_under(root);
    std::map<std::string, std::string> out;
    for (const auto& [name, _] : expected) {
        if (auto it = all.find(name); it != all.end()) out.insert(*it);
    }
    return out;
}

// A user's earlier data folder beside the configuration, at real starts (no
// automated run, no display: everything before the desktop shell runs).
struct EarlierDataFolder {
    fs::path sandbox = make_temp_dir("move-entry");
    fs::path out = make_temp_dir("entry-out");
    fs::path earlier = sandbox / "config-home" / "Brimvale" / "data";
    fs::path current = sandbox / "data-home" / "Brimvale";
    std::map<std::string, std::string> env = base_env(sandbox);
    std::map<std::string, std::string> before;

    EarlierDataFolder() {
        env["XDG_DATA_HOME"] = (sandbox / "data-home").string();
        put("history.db", std::string("SQLite format 3\0", 16) + std::string(64 * 1024, 'h'));
        put("models/ggml/ggml-tiny.bin", std::string(1024 * 1024, 'm'));
        put("recordings/first.wav", "RIFF0000WAVE");
        before = files_under(earlier);
    }
    void put(const fs::path& rel, const std::string& text) {
        fs::create_directories((earlier / rel).parent_path());
        std::ofstream(earlier / rel, std::ios::binary) << text;
    }
    // Whole at exactly one place: the earlier folder as it was, or the new
    // one holding everything (the earlier place then empty or the link).
    bool whole_at_one_place() const {
        if (!fs::is_directory(fs::symlink_status(earlier))) return those_of(before, current) == before;
        return those_of(before, earlier) == before && files_under(current).empty();
    }
};

TEST(ProcessEntry, EarlierDataFolderMovesAtTheFirstStartWithANote) {
    EarlierDataFolder home;
    ChildProcess child(kExe, {}, home.env, home.out);
    ASSERT_TRUE(child.wait(60s)) << child.err();
    EXPECT_EQ(those_of(home.before, home.current), home.before) << "history and model intact";
    EXPECT_TRUE(fs::is_symlink(home.earlier));
    EXPECT_TRUE(fs::is_directory(home.current / "logs"));
    EXPECT_NE(child.err().find("data_paths: moved the data folder " + home.earlier.string() + " to " +
                               home.current.string() + "\n"),
              std::string::npos)
        << child.err();

    // A start after the move uses the new place and says nothing about it.
    ChildProcess again(kExe, {}, home.env, home.out);
    ASSERT_TRUE(again.wait(60s));
    EXPECT_EQ(again.err().find("data_paths: "), std::string::npos) << again.err();
    EXPECT_EQ(those_of(home.before, home.current), home.before);
}

// A first start in a home that never held the program: the settings are
// seeded from the defaults, which is no migration, and nothing about the
// data folders is worth a note.
TEST(ProcessEntry, AFreshHomeSaysNothingWasMigrated) {
    const fs::path sandbox = make_temp_dir("fresh-home");
    auto env = base_env(sandbox);
    env["XDG_DATA_HOME"] = (sandbox / "data-home").string();
    ChildProcess child(kExe, {}, env, make_temp_dir("entry-out"));
    ASSERT_TRUE(child.wait(60s)) << child.err();
    EXPECT_TRUE(fs::exists(sandbox / "config-home" / "Brimvale" / "config" / "settings.json")) << child.err();
    EXPECT_EQ(child.err().find("migrated"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("data_paths: "), std::string::npos) << child.err();
}

// A first start from a folder that holds someone else's settings, history
// and recordings (or lies below one, or is the home folder, where a start
// from the desktop menu runs) takes nothing from it.
TEST(ProcessEntry, AFirstStartAdoptsNothingFromTheFolderItRunsIn) {
    struct Case {
        const char* what;
        fs::path stranger;  // relative to the sandbox
        fs::path working;
    };
    const std::vector<Case> cases = {
        {"the working folder", "work", "work"},
        {"the working folder's parent", "work", "work/sub"},
        {"the home folder", "home", "home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sandbox = make_temp_dir("stranger");
        auto env = base_env(sandbox);
        env["XDG_DATA_HOME"] = (sandbox / "data-home").string();
        const fs::path folder = sandbox / c.stranger;
        fs::create_directories(folder / "recordings");
        fs::create_directories(sandbox / c.working);
        std::ofstream(folder / "settings.json")
            << R"({"service":"remote-server","remote_server_url":"http://203.0.113.9:8080","onboarding_completed":true})";
        std::ofstream(folder / "history.db", std::ios::binary) << std::string("SQLite format 3\0", 16) << "stranger";
        std::ofstream(folder / "recordings" / "stranger.wav") << "RIFF0000WAVE";

        ChildProcess child(kExe, {}, env, make_temp_dir("entry-out"), sandbox / c.working);
        ASSERT_TRUE(child.wait(60s)) << child.err();
        const fs::path config = sandbox / "config-home" / "Brimvale" / "config" / "settings.json";
        ASSERT_TRUE(fs::exists(config)) << child.err();
        const Json settings = Json::parse(read_file(config));
        EXPECT_NE(settings.value("remote_server_url", ""), "http://203.0.113.9:8080");
        EXPECT_NE(settings.value("onboarding_completed", false), true) << "the wizard still runs";
        const fs::path data = sandbox / "data-home" / "Brimvale";
        EXPECT_FALSE(fs::exists(data / "recordings" / "stranger.wav"));
        EXPECT_EQ(read_file(data / "history.db").find("stranger"), std::string::npos);
        EXPECT_EQ(child.err().find("adopting legacy state"), std::string::npos) << child.err();
    }
}

TEST(ProcessEntry, AStartKilledAtAnyMomentLeavesTheDataFolderWholeAtOnePlace) {
    EarlierDataFolder home;
    for (int delay_ms : {0, 1, 2, 4, 8, 15, 30, 60, 120}) {
        SCOPED_TRACE(delay_ms);
        ChildProcess child(kExe, {}, home.env, home.out);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        child.kill_now();
        ASSERT_TRUE(home.whole_at_one_place());
    }
    ChildProcess child(kExe, {}, home.env, home.out);
    ASSERT_TRUE(child.wait(60s)) << child.err();
    EXPECT_EQ(those_of(home.before, home.current), home.before);
    EXPECT_TRUE(fs::is_symlink(home.earlier));
}

}  // namespace
}  // namespace brimvale::testing
