// Known folders, file watching and the autostart entry: the Linux services
// that work on files only.

#include "platform/linux/inotify_file_watcher.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/known_folders.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;
using test::Collector;
using test::ScopedEnv;
using test::TempDir;

// The stream closes when the function returns, and the watch tests need that close: it is what
// lets a Written change follow Created and Modified.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::trunc);
    out << text;
}

TEST(KnownFolders, XdgRulesWithFallbacks) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Env env;
        std::optional<fs::path> fallback_home;
        std::optional<fs::path> config, cache, data, state, runtime;
        // Not optional like the folders above, because /tmp stands in even when no home is known.
        fs::path temp;
    };
    const std::vector<Case> cases = {
        {"home only", {{"HOME", "/home/ann"}}, std::nullopt,
         "/home/ann/.config", "/home/ann/.cache", "/home/ann/.local/share", "/home/ann/.local/state", std::nullopt, "/tmp"},
        {"variables win",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "/cache"}, {"XDG_DATA_HOME", "/data"},
          {"XDG_STATE_HOME", "/state"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}},
         std::nullopt, "/cfg", "/cache", "/data", "/state", "/run/user/1000", "/var/tmp"},
        {"relative and empty values are ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", ""}, {"XDG_RUNTIME_DIR", "run"},
          {"TMPDIR", "tmp"}},
         std::nullopt, "/home/ann/.config", "/home/ann/.cache", "/home/ann/.local/share", "/home/ann/.local/state",
         std::nullopt, "/tmp"},
        {"no HOME: the fallback home", {}, fs::path("/var/lib/ann"),
         "/var/lib/ann/.config", "/var/lib/ann/.cache", "/var/lib/ann/.local/share", "/var/lib/ann/.local/state",
         std::nullopt, "/tmp"},
        {"no home at all", {{"XDG_DATA_HOME", "/data"}}, std::nullopt,
         std::nullopt, std::nullopt, "/data", std::nullopt, std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lookup reads the case's map, so the real environment has no influence. An empty
        // value is handed over as present, which lets the XDG_CACHE_HOME case prove that "" is
        // treated like an unset variable.
        const auto f = xdg_known_folders(
            [&](std::string_view name) -> std::optional<std::string> {
                auto it = c.env.find(std::string(name));
                return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            c.fallback_home);
        // With neither HOME nor a fallback, a folder is known only if its own variable is set: the
        // last case still gets /data for data_home, while config, cache and state stay empty.
        EXPECT_EQ(f.config_home, c.config);
        EXPECT_EQ(f.cache_home, c.cache);
        EXPECT_EQ(f.data_home, c.data);
        EXPECT_EQ(f.state_home, c.state);
        EXPECT_EQ(f.runtime_dir, c.runtime);
        EXPECT_EQ(f.temp_dir, c.temp);
    }
}

class InotifyWatch : public ::testing::Test {
protected:
    TempDir dir;
    InotifyFileWatcher watcher;
    // Filled by the callback made in watch(). Each test keeps the returned FileWatch in a local,
    // which is destroyed before this fixture member.
    Collector<Result<FileChange>> changes;

    std::unique_ptr<FileWatch> watch(const fs::path& target) {
        auto w = watcher.watch(target, [this](const Result<FileChange>& c) { changes.add(c); });
        // Only records the failure; the null returned below lets the caller's ASSERT_TRUE stop the
        // test.
        EXPECT_TRUE(w) << (w ? "" : w.error());
        return w ? std::move(*w) : nullptr;
    }

    // Waits for a change of `kind` on `path`.
    bool saw(FileChangeKind kind, const fs::path& path) {
        // Scans everything in the collection instead of the newest item, so checks for several
        // kinds can follow one another even if all the changes have already come in. Error results
        // are skipped, and only the first path of a change is compared.
        return changes.wait_until([&](const auto& all) {
            return std::any_of(all.begin(), all.end(), [&](const Result<FileChange>& c) {
                return c && c->kind == kind && !c->paths.empty() && c->paths.front() == path;
            });
        });
    }
};

TEST_F(InotifyWatch, FileWatchFollowsItsNameOnly) {
    const fs::path settings = dir.path() / "settings.json";
    // The file does not exist yet; only its folder has to.
    auto w = watch(settings);
    ASSERT_TRUE(w);
    write_file(dir.path() / "other.json", "{}");  // a neighbour: not reported
    write_file(settings, "{}");
    EXPECT_TRUE(saw(FileChangeKind::Created, settings));
    EXPECT_TRUE(saw(FileChangeKind::Modified, settings));
    EXPECT_TRUE(saw(FileChangeKind::Written, settings));  // closed: the save is complete

    // Replaced by a rename, as atomic writers do: reported, and still watched.
    write_file(dir.path() / "settings.json.tmp", "{\"a\":1}");
    fs::rename(dir.path() / "settings.json.tmp", settings);
    // The change must carry the final name first, not the temporary one it was renamed from.
    EXPECT_TRUE(saw(FileChangeKind::Renamed, settings));
    write_file(settings, "{\"a\":2}");
    fs::remove(settings);
    // This removal concerns the file that was renamed into place, so it is seen only if the watch
    // follows the name and not the first file.
    EXPECT_TRUE(saw(FileChangeKind::Removed, settings));

    // Catches leaks from the neighbour and from settings.json.tmp, since each path of each change
    // must be the watched one. An error result fails too.
    for (const auto& c : changes.items()) {
        ASSERT_TRUE(c);
        for (const auto& p : c->paths) EXPECT_EQ(p, settings);
    }
}

TEST_F(InotifyWatch, FolderWatchReportsItsEntries) {
    auto w = watch(dir.path());
    ASSERT_TRUE(w);
    write_file(dir.path() / "model.bin", "x");
    // A folder watch reports the full path of the entry, not that of the folder.
    EXPECT_TRUE(saw(FileChangeKind::Created, dir.path() / "model.bin"));
}

TEST_F(InotifyWatch, NothingArrivesAfterStop) {
    const fs::path file = dir.path() / "a.txt";
    auto w = watch(file);
    ASSERT_TRUE(w);
    write_file(file, "1");
    // Proves the watch was delivering before it is stopped; otherwise silence afterwards would
    // mean nothing.
    ASSERT_TRUE(saw(FileChangeKind::Created, file));
    w->stop();
    // The first write also causes changes that were not waited for. They may still be pending at
    // stop(), so the count holds only if nothing is delivered once stop() has returned.
    const auto before = changes.items().size();
    write_file(file, "2");
    fs::remove(file);
    // A second, later watch sees its own change, by which time the first
    // watch would have delivered too had it still been running.
    Collector<Result<FileChange>> later;
    // The collector is declared before this watch and so outlives it, as the callback holds a
    // reference to it.
    auto w2 = watcher.watch(dir.path() / "b.txt", [&](const Result<FileChange>& c) { later.add(c); });
    ASSERT_TRUE(w2);
    write_file(dir.path() / "b.txt", "3");
    ASSERT_TRUE(later.wait_until([](const auto& v) { return !v.empty(); }));
    EXPECT_EQ(changes.items().size(), before);
}

TEST_F(InotifyWatch, WatchOfAFileInAMissingFolderFails) {
    auto w = watcher.watch(dir.path() / "missing" / "settings.json", [](const Result<FileChange>&) {});
    // The failure comes back from watch() itself and not through the callback.
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().find("cannot watch"), std::string::npos);
}

TEST_F(InotifyWatch, RemovedFolderEndsTheWatchWithAnError) {
    const fs::path sub = dir.path() / "sub";
    fs::create_directories(sub);
    auto w = watch(sub);
    ASSERT_TRUE(w);
    fs::remove(sub);
    // The loss of the folder arrives through the callback as a result without a value, so a
    // consumer has to check each result before reading it.
    EXPECT_TRUE(changes.wait_until([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const Result<FileChange>& c) { return !c; });
    }));
}

TEST(DesktopExec, QuotingRoundTrips) {
    struct Case {
        std::string exe;
        std::string exec;
    };
    // Two layers of escaping add up. Quoting puts a backslash before a quote, a dollar sign or a
    // backslash, and the string value then doubles each backslash: one backslash in the path
    // becomes two, then four in the entry. A percent sign is doubled because a single one starts a
    // field code, and that alone needs no quotes.
    const std::vector<Case> cases = {
        {"/opt/brimvale/brimvale", "/opt/brimvale/brimvale"},
        {"/home/ann/My Apps/brimvale", "\"/home/ann/My Apps/brimvale\""},
        {"/home/ann/100%/brimvale", "/home/ann/100%%/brimvale"},
        {"/home/ann/a\"b$c/brimvale", "\"/home/ann/a\\\\\"b\\\\$c/brimvale\""},
        {"/home/ann/back\\slash", "\"/home/ann/back\\\\\\\\slash\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(desktop_exec_value(c.exe), c.exec);
        EXPECT_EQ(desktop_exec_program(c.exec), c.exe);
    }
    // Only the first argument is the program; options and field codes after it are dropped.
    EXPECT_EQ(desktop_exec_program("/usr/bin/brimvale --minimized %U"), "/usr/bin/brimvale");
    EXPECT_EQ(desktop_exec_program("\"/unterminated"), std::nullopt);
    EXPECT_EQ(desktop_exec_program(""), std::nullopt);
}

TEST(XdgAutostartEntry, EnableQueryDisableInTheConfigFolderOfTheEnvironment) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    XdgAutostart autostart;
    // Success holding an empty optional means "off"; a failed result is kept for errors.
    EXPECT_EQ(autostart.query().value(), std::nullopt);
    EXPECT_TRUE(autostart.disable());  // nothing to remove

    const fs::path exe = "/home/ann/My Apps/brimvale";
    // Nothing in this test makes the autostart folder, so enable() has to create it.
    ASSERT_TRUE(autostart.enable(exe));
    const fs::path entry = dir.path() / "autostart" / "brimvale.desktop";
    ASSERT_TRUE(fs::exists(entry));
    auto q = autostart.query();
    ASSERT_TRUE(q && *q);
    // The blank in the path forces quoting, so this also covers writing and reading back a quoted
    // Exec value.
    EXPECT_EQ((*q)->exe, exe.string());
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    // Enabling again replaces the entry, with no disable() in between.
    ASSERT_TRUE(autostart.enable("/opt/brimvale/brimvale"));
    EXPECT_EQ(autostart.query().value()->exe, "/opt/brimvale/brimvale");
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart.query().value(), std::nullopt);
}

TEST(XdgAutostartEntry, SwitchedOffEntriesCountAsOff) {
    TempDir dir;
    XdgAutostart autostart(dir.path());
    // write_file does not create folders, so the parent must exist first.
    fs::create_directories(dir.path() / "autostart");
    const fs::path entry = dir.path() / "autostart" / "brimvale.desktop";
    struct Case {
        const char* what;
        const char* text;
        bool on;
    };
    // Only an Exec in the [Desktop Entry] group counts. In the CRLF case the carriage return has
    // to be dropped, or the path would end in "\r" and not match.
    const std::vector<Case> cases = {
        {"plain", "[Desktop Entry]\nType=Application\nExec=/usr/bin/brimvale\n", true},
        {"hidden", "[Desktop Entry]\nExec=/usr/bin/brimvale\nHidden=true\n", false},
        {"gnome off", "[Desktop Entry]\nExec=/usr/bin/brimvale\nX-GNOME-Autostart-enabled=false\n", false},
        {"exec in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=/usr/bin/brimvale\n", false},
        {"crlf lines", "[Desktop Entry]\r\nExec=/usr/bin/brimvale\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the same file and reuses the same object, so query() must read the
        // file afresh.
        write_file(entry, c.text);
        auto q = autostart.query();
        // A switched-off entry is still a successful query.
        ASSERT_TRUE(q);
        EXPECT_EQ(q->has_value(), c.on);
        if (c.on) {
            EXPECT_EQ((*q)->exe, "/usr/bin/brimvale");
        }
    }
}

TEST(XdgAutostartEntry, NoConfigFolderIsAnError) {
    // Both must be unset, since HOME alone would give a .config folder.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    XdgAutostart autostart;
    // An unknown folder must not look like "off", which would be a success with an empty optional.
    EXPECT_FALSE(autostart.query());
    EXPECT_FALSE(autostart.enable("/usr/bin/brimvale"));
}

}  // namespace
}  // namespace brimvale::platform::linux
