/*
 * Checks how the program picks its configuration, data, log and cache folders, creates them, finds
 * engine models and logs notes raised early on. The resolver tests describe a made-up computer in
 * a Machine, pass its inputs to resolve_data_paths and compare the resulting paths or the refusal.
 * Folders and marker files are real ones under temporary directories, while the simulated file
 * system injects failures for chosen operations and paths. Startup notes live in state shared by
 * the whole process, so their test resets it before and after. The last test takes no made-up
 * inputs and needs the test process itself to run with its data folder overridden to data_root().
 */
#include "data/data_paths.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "settings/settings_cache.hpp"
#include "data/startup_notes.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using data_paths::DataLayout;
using data_paths::DataPaths;
using data_paths::DataPathsInputs;
using platform::sim::FsOp;

// Holds everything one resolution reads, plus the notes it emits, so a test can adjust the fields
// before the call and inspect them after it.
struct Machine {
    std::map<std::string, std::string> env;
    fs::path exe_dir = make_temp_dir("exe");
    fs::path cwd = make_temp_dir("cwd");
    platform::sim::SimFileSystem disk;
    std::vector<std::string> notes;

    // The callbacks capture this and in.fs points at the disk member, so the Machine must stay
    // alive and in place for as long as the returned inputs are used. Variables are looked up when
    // the callback runs, not copied here.
    DataPathsInputs inputs() {
        DataPathsInputs in;
        in.env = [this](const char* name) -> std::optional<std::string> {
            // A missing variable gives nullopt, while one set to "" gives an empty string. Keeping
            // the two apart lets the tests show that an empty override is treated like an unset
            // one.
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        in.executable_path = exe_dir / "brimvale";
        in.current_dir = cwd;
        in.fs = &disk;
        in.note = [this](const std::string& n) { notes.push_back(n); };
        return in;
    }
};

TEST(DataPaths, AutomatedRunWithoutItsOwnFolderIsRefused) {
    // Unset, empty and undecodable overrides must all end in the same refusal. The byte \xff never
    // occurs in valid UTF-8, so the last value cannot be read as text.
    const std::vector<std::map<std::string, std::string>> refused = {
        {{"BRIMVALE_E2E", "1"}},
        {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", ""}},
        {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/\xff"}},
    };
    for (const auto& env : refused) {
        Machine m;
        m.env = env;
        // With HOME set, an ordinary installed layout would be available, so the refusal can only
        // come from the automated-run rule and not from a lack of folders.
        m.env["HOME"] = "/home/someone";
        auto resolved = data_paths::resolve_data_paths(m.inputs());
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error(),
                  "BRIMVALE_E2E=1 without BRIMVALE_DATA_DIR: an automated run would write to the real user data "
                  "directory. Point BRIMVALE_DATA_DIR at a throwaway folder.");
    }
    // Only the exact value "1" marks an automated run. "true", "0", an empty value and " 1" with
    // its leading space all resolve as usual, here to the installed layout under HOME.
    for (const char* value : {"true", "0", "", " 1"}) {
        SCOPED_TRACE(value);
        Machine m;
        m.env = {{"BRIMVALE_E2E", value}, {"HOME", "/home/someone"}};
        auto resolved = data_paths::resolve_data_paths(m.inputs());
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->layout.kind, DataLayout::Kind::Installed);
    }
}

TEST(DataPaths, FoldersOfEachLayout) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        // Whether an empty marker file is put beside the executable. The first row sets it
        // together with an override to show that the override wins over the marker.
        bool portable_marker;
        DataLayout::Kind kind;
        // Relative to a placeholder: "<root>", "<exe>" or "<cwd>" are replaced.
        std::string config, data, logs, cache;
    };
    // The rows follow the order of choice: a non-empty override, then a portable marker, then
    // per-user folders. For the latter an absolute XDG value comes first, then the HOME default,
    // then the current folder. For example, XDG_CONFIG_HOME=rel with HOME=/home/u gives
    // /home/u/.config/Brimvale/config, because the relative value is skipped.
    const std::vector<Case> cases = {
        {"environment override", {{"BRIMVALE_DATA_DIR", "/srv/bv"}, {"HOME", "/home/u"}}, true,
         DataLayout::Kind::EnvOverride, "/srv/bv", "/srv/bv", "/srv/bv/logs", "/srv/bv"},
        {"automated run with its folder", {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/srv/e2e"}}, false,
         DataLayout::Kind::EnvOverride, "/srv/e2e", "/srv/e2e", "/srv/e2e/logs", "/srv/e2e"},
        {"portable", {{"HOME", "/home/u"}}, true, DataLayout::Kind::Portable, "<exe>", "<exe>", "<exe>/logs", "<exe>"},
        {"empty override counts as unset", {{"BRIMVALE_DATA_DIR", ""}, {"HOME", "/home/u"}}, true,
         DataLayout::Kind::Portable, "<exe>", "<exe>", "<exe>/logs", "<exe>"},
        {"installed, XDG folders",
         {{"XDG_CONFIG_HOME", "/x/config"},
          {"XDG_CACHE_HOME", "/x/cache"},
          {"XDG_DATA_HOME", "/x/share"},
          {"HOME", "/home/u"}},
         false, DataLayout::Kind::Installed, "/x/config/Brimvale/config", "/x/share/Brimvale",
         "/x/share/Brimvale/logs", "/x/cache/Brimvale/cache"},
        {"installed, home only", {{"HOME", "/home/u"}}, false, DataLayout::Kind::Installed,
         "/home/u/.config/Brimvale/config", "/home/u/.local/share/Brimvale", "/home/u/.local/share/Brimvale/logs",
         "/home/u/.cache/Brimvale/cache"},
        {"installed, relative XDG values ignored",
         {{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, false,
         DataLayout::Kind::Installed, "/home/u/.config/Brimvale/config", "/home/u/.local/share/Brimvale",
         "/home/u/.local/share/Brimvale/logs", "/home/u/.cache/Brimvale/cache"},
        {"installed, no data home: the folder beside the configuration",
         {{"XDG_CONFIG_HOME", "/x/config"}, {"XDG_CACHE_HOME", "/x/cache"}}, false, DataLayout::Kind::Installed,
         "/x/config/Brimvale/config", "/x/config/Brimvale/data", "/x/config/Brimvale/data/logs",
         "/x/cache/Brimvale/cache"},
        {"no per-user folders: current folder", {}, false, DataLayout::Kind::Installed, "<cwd>", "<cwd>",
         "<cwd>/logs", "<cwd>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Machine for each row keeps a marker file made for one case from turning the next
        // one portable.
        Machine m;
        m.env = c.env;
        // The unnamed stream is closed at the end of the statement, so the empty marker is on disk
        // before the resolution below looks for it.
        if (c.portable_marker) std::ofstream(m.exe_dir / "brim-vale.portable") << "";
        // The temporary folders are known only at run time, so the table uses placeholders.
        // "<exe>/logs" loses its first five characters and becomes the executable folder followed
        // by "/logs"; absolute paths such as "/srv/bv" pass through unchanged.
        auto expand = [&](std::string s) {
            for (auto [from, to] : {std::pair<std::string, fs::path>{"<exe>", m.exe_dir}, {"<cwd>", m.cwd}}) {
                if (s.starts_with(from)) s = to.string() + s.substr(from.size());
            }
            return fs::path(s);
        };
        auto resolved = data_paths::resolve_data_paths(m.inputs());
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->layout.kind, c.kind);
        EXPECT_EQ(resolved->config_dir, expand(c.config));
        EXPECT_EQ(resolved->data_dir, expand(c.data));
        EXPECT_EQ(resolved->logs_dir, expand(c.logs));
        EXPECT_EQ(resolved->cache_dir, expand(c.cache));
        EXPECT_FALSE(fs::exists(m.exe_dir / ".bv-write-probe")) << "the probe file is removed";
    }
}

TEST(DataPaths, PortableMarkersByKind) {
    struct Case {
        const char* what;
        // Puts one candidate marker into the executable's folder, which it receives as its
        // argument, before the paths are resolved.
        std::function<void(const fs::path&)> make;
        bool portable;
    };
    // The two names follow different rules: settings.json counts whether it is a file or a folder,
    // but brim-vale.portable counts only as a file.
    const std::vector<Case> cases = {
        {"marker file", [](const fs::path& d) { std::ofstream(d / "brim-vale.portable") << ""; }, true},
        {"settings.json file", [](const fs::path& d) { std::ofstream(d / "settings.json") << "{}"; }, true},
        {"settings.json folder", [](const fs::path& d) { fs::create_directory(d / "settings.json"); }, true},
        {"marker folder", [](const fs::path& d) { fs::create_directory(d / "brim-vale.portable"); }, false},
        {"nothing", [](const fs::path&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        // Gives the cases without a valid marker an installed layout to land in.
        m.env = {{"HOME", "/home/u"}};
        c.make(m.exe_dir);
        auto resolved = data_paths::resolve_data_paths(m.inputs());
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->layout.kind == DataLayout::Kind::Portable, c.portable);
    }
}

TEST(DataPaths, PortableFolderThatRefusesWritesFallsBackWithOneNote) {
    struct Case {
        FsOp op;
        std::errc error;
    };
    // The failures hit different stages of writing the probe file: opening it, flushing it and
    // writing its content. Any one of them alone must be enough to give up the portable layout.
    for (const auto& c : std::vector<Case>{{FsOp::OpenWrite, std::errc::read_only_file_system},
                                           {FsOp::Sync, std::errc::io_error},
                                           {FsOp::Write, std::errc::no_space_on_device}}) {
        Machine m;
        m.env = {{"HOME", "/home/u"}};
        std::ofstream(m.exe_dir / "brim-vale.portable") << "";
        // Only the probe's path is made to fail. The marker above was written with std::ofstream,
        // which bypasses the simulated disk, so the folder is still recognised as portable before
        // the probe rejects it.
        m.disk.fail(c.op, m.exe_dir / ".bv-write-probe", std::make_error_code(c.error));
        auto resolved = data_paths::resolve_data_paths(m.inputs());
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->layout.kind, DataLayout::Kind::Installed);
        ASSERT_EQ(m.notes.size(), 1u);
        // The reason in brackets is built with message() because the wording of system errors
        // depends on the platform and standard library.
        EXPECT_EQ(m.notes[0], "portable marker at " + m.exe_dir.string() + " cannot hold data (" +
                                  std::make_error_code(c.error).message() +
                                  "): the directory refuses writes, or it is a share that refuses to flush — where "
                                  "SQLite's WAL and every model download would fail. Using the installed layout "
                                  "instead.");
        // Write and Sync fail after the file has been opened, so the probe has to be removed on
        // the failing path as well.
        EXPECT_FALSE(fs::exists(m.exe_dir / ".bv-write-probe"));
    }
}

TEST(DataPaths, CreateDataDirsMakesEveryFolderAndStopsAtTheFirstFailure) {
    platform::sim::SimFileSystem disk;
    // Neither "deep" nor "root" exists yet, so missing parent folders must be created too.
    const fs::path root = make_temp_dir("dirs") / "deep" / "root";
    // The values after the layout are the configuration, data, logs and cache folders, in that
    // order. Three of them are the same path here, so meeting a folder that already exists must
    // not count as a failure.
    DataPaths rooted{{DataLayout::Kind::EnvOverride, root}, root, root, root / "logs", root};
    ASSERT_TRUE(data_paths::create_data_dirs(rooted, disk));
    EXPECT_TRUE(fs::is_directory(root / "logs"));

    const fs::path base = make_temp_dir("dirs");
    DataPaths installed{{}, base / "config", base / "data", base / "data" / "logs", base / "cache"};
    // The data folder comes second, so failing it shows the order of work: the configuration
    // folder is already there, while logs and cache are never reached.
    disk.fail(FsOp::CreateDirectories, base / "data", std::make_error_code(std::errc::permission_denied));
    auto made = data_paths::create_data_dirs(installed, disk);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), std::make_error_code(std::errc::permission_denied).message());
    EXPECT_TRUE(fs::is_directory(base / "config"));
    EXPECT_FALSE(fs::exists(base / "data" / "logs"));
    EXPECT_FALSE(fs::exists(base / "cache"));

    // A file where a folder belongs is a failure, not a quiet success.
    disk.clear_failures();
    // The injected failure kept this folder from being created, so the name is still free for a
    // plain file.
    std::ofstream(base / "data") << "";
    made = data_paths::create_data_dirs(installed, disk);
    ASSERT_FALSE(made.has_value());
    EXPECT_FALSE(fs::exists(base / "cache"));
}

TEST(StartupNotes, KeepTwoHundredThenOneOverflowLineThenLogDirectly) {
    // Clears notes and any earlier flush left by other code in this process; otherwise the counts
    // below would not start from zero.
    startup_notes::reset_startup_notes_for_testing();
    LogCapture log;
    // Of the 250 notes, 0 to 199 are kept and 200 to 249 are replaced by a single overflow line,
    // which gives the 201 records expected after the flush.
    for (int i = 0; i < 250; ++i) startup_notes::push_startup_note("note " + std::to_string(i));
    EXPECT_TRUE(log.records().empty()) << "notes wait for the flush";
    startup_notes::flush_startup_notes();
    // This is a copy of the captured records, so it has to be fetched again after each later push.
    auto records = log.records();
    ASSERT_EQ(records.size(), 201u);
    EXPECT_EQ(records[0].message, "data_paths: note 0");
    EXPECT_EQ(records[199].message, "data_paths: note 199");
    EXPECT_EQ(records[200].message,
              "data_paths: (further notes dropped — the first 200 are kept; they say what was attempted)");
    // Covers the overflow line as well: it has the same level and target as the notes, and a note
    // pushed without a level is a warning.
    for (const auto& r : records) {
        EXPECT_EQ(r.level, log::Level::Warn);
        EXPECT_EQ(r.target, "brimvale_lib::data_paths");
    }
    startup_notes::flush_startup_notes();
    EXPECT_EQ(log.records().size(), 201u) << "a second flush finds the queue empty";
    // Once the first flush has happened, a pushed note reaches the log at once and needs no
    // further flush.
    startup_notes::push_startup_note("late");
    records = log.records();
    ASSERT_EQ(records.size(), 202u);
    EXPECT_EQ(records.back().message, "data_paths: late");
    // A note logged at once keeps its level as a queued one does.
    startup_notes::push_startup_note("late information", log::Level::Info);
    records = log.records();
    ASSERT_EQ(records.size(), 203u);
    EXPECT_EQ(records.back().message, "data_paths: late information");
    EXPECT_EQ(records.back().level, log::Level::Info);
    // Ends direct logging, which would otherwise carry over to later tests in the same process.
    startup_notes::reset_startup_notes_for_testing();
}

// The steps build on each other: folders made and settings changed in one stay in force for the
// next, so their order matters. Together they show the ranking: an existing shared folder, the
// local folder, a populated default, the folder beside the executable, and last the default even
// when empty or missing.
TEST(EngineModelsDir, SearchOrder) {
    platform::sim::SimFileSystem disk;
    const fs::path base = make_temp_dir("models");
    const fs::path data = base / "data";
    const fs::path exe = base / "exe";
    const fs::path cwd = base / "work" / "here";
    fs::create_directories(cwd);
    // One file is enough to make a folder count as populated, in contrast to the bare
    // create_directories calls, which leave it empty.
    auto populate = [](const fs::path& dir) {
        fs::create_directories(dir);
        std::ofstream(dir / "model.bin") << "x";
    };

    data_paths::ModelsDirInputs in;
    in.data_dir = data;
    in.executable_dir = exe;

    // Nothing anywhere: the default, even though it does not exist.
    EXPECT_EQ(data_paths::engine_models_dir("ggml", in, disk), data / "models" / "ggml");

    // Older folder beside the executable while the default is empty.
    fs::create_directories(data / "models" / "ggml");
    populate(exe / "models" / "ggml");
    {
        // The capture lives only in this block, so the count covers this one lookup.
        LogCapture log;
        EXPECT_EQ(data_paths::engine_models_dir("ggml", in, disk), exe / "models" / "ggml");
        EXPECT_EQ(log.count(log::Level::Info, "engine_models_dir(ggml): using legacy exe-dir location " +
                                                  (exe / "models" / "ggml").string()),
                  1u);
    }

    // Models in the folder the program was started from, or its parent, are
    // someone else's: the search never looks there.
    populate(base / "work" / "models" / "parakeet");
    populate(cwd / "models" / "parakeet");
    EXPECT_EQ(data_paths::engine_models_dir("parakeet", in, disk), data / "models" / "parakeet");

    // A populated default wins over the older folders.
    populate(data / "models" / "ggml");
    EXPECT_EQ(data_paths::engine_models_dir("ggml", in, disk), data / "models" / "ggml");

    // The user's local folder: its engine subfolder, else the folder itself.
    const fs::path local = base / "local";
    fs::create_directories(local);
    in.local_models_enabled = true;
    in.local_models_path = local.string();
    // The local folder is still empty here and yet beats the populated default: once enabled, it
    // needs only to exist.
    EXPECT_EQ(data_paths::engine_models_dir("ggml", in, disk), local);
    fs::create_directories(local / "ggml");
    EXPECT_EQ(data_paths::engine_models_dir("ggml", in, disk), local / "ggml");

    // A shared folder that exists wins, subfolder or not; a missing one warns.
    const fs::path shared = base / "shared";
    fs::create_directories(shared);
    in.shared_models_path = shared.string();
    // The subfolder does not exist, but it is returned anyway. This differs from the local folder,
    // which stands in for a missing engine subfolder itself.
    EXPECT_EQ(data_paths::engine_models_dir("gigaam", in, disk), shared / "gigaam");
    in.shared_models_path = (base / "gone").string();
    {
        LogCapture log;
        // A missing shared folder only drops out of the ranking. The search goes on with the local
        // folder, which is still enabled, and so does not jump straight to the default under the
        // data folder.
        EXPECT_EQ(data_paths::engine_models_dir("ggml", in, disk), local / "ggml");
        EXPECT_EQ(log.count(log::Level::Warn, "shared_models_path " + (base / "gone").string() +
                                                  " does not exist, falling back to default"),
                  1u);
    }
}

TEST(DataPaths, ProcessValueFollowsTheOverrideVariable) {
    // Called without inputs, so the result reflects the environment of the test process and not a
    // Machine.
    EXPECT_EQ(data_paths::data_paths().layout.kind, DataLayout::Kind::EnvOverride);
    EXPECT_EQ(data_paths::config_dir(), data_root());
    EXPECT_EQ(data_paths::settings_path(), data_root() / "settings.json");
    EXPECT_EQ(data_paths::logs_dir(), data_root() / "logs");
    EXPECT_EQ(data_paths::history_db_path(), data_root() / "history.db");
    // An override also keeps everything under one root, but it is a layout of its own and does not
    // count as portable.
    EXPECT_FALSE(data_paths::is_portable());
}

}  // namespace
}  // namespace brimvale::testing
