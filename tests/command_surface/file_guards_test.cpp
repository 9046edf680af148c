// The shared "may write here" and "may delete this" checks over the
// program's own folders, system folders, links, pipes, devices and the
// user's home, on a small tree whose folders stand in for the real ones.
#include "file_access/file_guards.hpp"

#include "data/data_paths.hpp"
#include "platform/durable_write.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

// Builds a fresh tree for each test: home is the user's folder, data and install are the program's
// own, models lies inside data, and outside belongs to none of them. The tests hand these folders
// to the checks as arguments, so the real ones are not involved.
class FileGuardsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made canonical at the root because the tests compare whole path strings with resolved
        // results; a temporary folder behind a link would make equal files look different.
        base = fs::canonical(make_temp_dir("file-guards"));
        home = base / "home";
        data = base / "data";
        install = base / "install";
        models = data / "models" / "ggml";
        outside = base / "outside";
        for (const auto& dir : {home / "docs", data / "logs", install, models, data / "models" / "parakeet" / "tdt",
                                outside}) {
            fs::create_directories(dir);
        }
        for (const auto& file : {home / "docs" / "notes.txt", home / "notes.bin", data / "history.db",
                                 data / "logs" / "app.log", install / "settings.schema.json",
                                 models / "ggml-small.bin", outside / "victim.bin"}) {
            std::ofstream(file) << "x";
        }
        // Links whose own place and target fall under different rules: each of these lies in home
        // but leads to the program's data, a system file, nothing at all, or the models folder. A
        // check that looked only at the place of the link would let them pass.
        fs::create_symlink(data / "history.db", home / "to-history.db");
        fs::create_symlink("/etc/passwd", home / "to-system.txt");
        fs::create_symlink(outside / "not-yet.txt", home / "dangling.txt");
        fs::create_symlink(models, home / "models-shortcut");
        fs::create_symlink(outside / "victim.bin", models / "linked.bin");
        fs::create_directories(outside / "sub");
        // To the system, escape/../victim.bin is outside/victim.bin, because the dot-dot applies
        // to the link's target outside/sub. Shortened as text it would be models/victim.bin. Both
        // files exist, so a check that picks the wrong reading gets no help from a missing file.
        fs::create_symlink(outside / "sub", models / "escape");
        std::ofstream(models / "victim.bin") << "x";  // what "escape/../victim.bin" reads as text
        // Pipes stand for entries that are neither files nor folders. Opening one the ordinary way
        // can block until another process opens the other end, so a check has to find out the kind
        // without waiting on it.
        ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((models / "pipe.bin").c_str(), 0600), 0);
    }

    fs::path base, home, data, install, models, outside;
};

std::string access_denied(const std::string& path) {
    return "Command error: Access denied: path '" + path + "' is outside allowed directories";
}
std::string own_folder(const std::string& path) {
    return "Command error: Refusing to write into the program's own folder: '" + path + "'";
}
std::string not_regular(const std::string& path) { return "Command error: Not a regular file: '" + path + "'"; }

// Being in an allowed root is not enough: data and install are in both lists, and the own-folder
// refusal must win there.
TEST_F(FileGuardsTest, MayWriteOnlyUserFilesOutsideTheProgramsFolders) {
    // As in the program: the data and executable folders are allowed roots
    // for reading, and own folders for writing.
    const std::vector<fs::path> allowed = {home, data, install};
    const std::vector<fs::path> own = {data, install};
    // Refusals quote the path as it was given, not as resolved: home/../data/history.db is judged
    // as data/history.db but named with its dot-dot. The dangling link is refused as not a regular
    // file, since writing through it would create outside/not-yet.txt. The home folder itself gets
    // the same answer, being a folder.
    const struct {
        const char* what;
        std::string path;
        std::string expect;  // the canonical path written, or the refusal
        bool ok;
    } cases[] = {
        {"existing file in the home folder", (home / "docs" / "notes.txt").string(),
         (home / "docs" / "notes.txt").string(), true},
        {"new file in the home folder", (home / "export.md").string(), (home / "export.md").string(), true},
        {"the home folder itself", home.string(), not_regular(home.string()), false},
        {"history database", (data / "history.db").string(), own_folder((data / "history.db").string()), false},
        {"new file in the data folder", (data / "export.json").string(), own_folder((data / "export.json").string()),
         false},
        {"a log file", (data / "logs" / "app.log").string(), own_folder((data / "logs" / "app.log").string()), false},
        {"a resource file", (install / "settings.schema.json").string(),
         own_folder((install / "settings.schema.json").string()), false},
        {"dot-dot from home into the data folder", (home / ".." / "data" / "history.db").string(),
         own_folder((home / ".." / "data" / "history.db").string()), false},
        {"link in home to the history database", (home / "to-history.db").string(),
         own_folder((home / "to-history.db").string()), false},
        {"link in home to a system file", (home / "to-system.txt").string(),
         access_denied((home / "to-system.txt").string()), false},
        {"link in home that leads nowhere", (home / "dangling.txt").string(),
         not_regular((home / "dangling.txt").string()), false},
        {"pipe in home", (home / "pipe").string(), not_regular((home / "pipe").string()), false},
        {"system file", "/etc/passwd", access_denied("/etc/passwd"), false},
        {"device", "/dev/zero", access_denied("/dev/zero"), false},
        {"process memory", "/proc/self/mem", access_denied("/proc/self/mem"), false},
        {"empty", "", "Command error: Invalid path: path cannot be empty", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = file_access::check_write_target(c.path, allowed, own);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->string(), c.expect);
        } else {
            ASSERT_FALSE(result.has_value()) << result->string();
            EXPECT_EQ(result.error().display(), c.expect);
        }
    }
    // A device is refused even where writing would be allowed.
    const auto device = file_access::check_write_target("/dev/null", {"/dev"}, {});
    // With /dev as an allowed root and no own folders, the kind of the file is the only ground
    // left for a refusal.
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().display(), not_regular("/dev/null"));
}

// Place is judged before kind: /dev/zero is refused as not inside the models folders, while a pipe
// or a missing name inside them is refused as not a model file or folder.
TEST_F(FileGuardsTest, MayDeleteOnlyEntriesInsideTheModelsFolders) {
    // The second root is the parakeet folder and not its parent data/models, so "tdt" is an entry
    // that may go while the roots themselves may not.
    const std::vector<fs::path> roots = {models, data / "models" / "parakeet"};
    auto not_inside = [](const fs::path& p) {
        return "Command error: Refusing to delete '" + p.string() + "': it is not inside the models folders";
    };
    auto not_model = [](const fs::path& p) {
        return "Command error: Refusing to delete '" + p.string() + "': not a model file or folder";
    };
    // Links are followed in the folder part but not in the last name. So
    // models-shortcut/ggml-small.bin counts as inside models, and models/linked.bin is allowed
    // although its target is outside, because deleting removes the link alone.
    const struct {
        const char* what;
        fs::path path;
        std::string refusal;  // empty: allowed
    } cases[] = {
        {"model file", models / "ggml-small.bin", ""},
        {"model folder", data / "models" / "parakeet" / "tdt", ""},
        {"file reached through a linked folder", home / "models-shortcut" / "ggml-small.bin", ""},
        {"link inside a models folder (only the link goes)", models / "linked.bin", ""},
        {"a models folder itself", models, not_inside(models)},
        {"file in the home folder", home / "notes.bin", not_inside(home / "notes.bin")},
        {"dot-dot out of the models folder", models / ".." / ".." / ".." / "home" / "notes.bin",
         not_inside(models / ".." / ".." / ".." / "home" / "notes.bin")},
        {"link in home to a program file", home / "to-history.db", not_inside(home / "to-history.db")},
        {"dot-dot after a link leading out", models / "escape" / ".." / "victim.bin",
         not_inside(models / "escape" / ".." / "victim.bin")},
        {"the program's data", data / "history.db", not_inside(data / "history.db")},
        {"system file", "/etc/passwd", not_inside("/etc/passwd")},
        {"device", "/dev/zero", not_inside("/dev/zero")},
        {"pipe inside a models folder", models / "pipe.bin", not_model(models / "pipe.bin")},
        {"missing file inside a models folder", models / "gone.bin", not_model(models / "gone.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = file_access::check_delete_target(c.path, roots);
        if (c.refusal.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().display();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.refusal);
        }
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a command that writes the user's chosen file does.
AppResult<void> write_chosen(const fs::path& path, const std::vector<fs::path>& allowed,
                             const std::vector<fs::path>& own, const std::string& text) {
    // The result holds the checked path together with the folder it was checked in. The write
    // below borrows that folder through get(), so target has to stay alive until the write is
    // done. Passing the path alone would have the folder looked up by name a second time, after
    // the check.
    auto target = file_access::open_write_target(path.string(), allowed, own);
    if (!target) return tl::unexpected(target.error());
    auto written = platform::write_file_durably(target->path, text, {.folder = target->folder.get()});
    if (!written) return tl::unexpected(AppError::io(written.error().error));
    return {};
}

// Hard links are the subject here: two names for one file, with no link to resolve. Home's
// notes.md has a harmless path, so only the identity of the file can show that it is the history.
TEST_F(FileGuardsTest, WritesReplaceTheNameAndNeverTheFileBehindIt) {
    const std::vector<fs::path> allowed = {home, data, install};
    const std::vector<fs::path> own = {data, install};
    // A second name of the history in the user's folder is the history.
    fs::create_hard_link(data / "history.db", home / "notes.md");
    const auto onto_history = write_chosen(home / "notes.md", allowed, own, "# exported");
    ASSERT_FALSE(onto_history.has_value());
    EXPECT_EQ(onto_history.error().display(), own_folder((home / "notes.md").string()));
    EXPECT_EQ(read_all(data / "history.db"), "x");

    // A user's file with another name of its own: the chosen name gets the
    // new text, the other name keeps the old file.
    fs::create_hard_link(home / "notes.bin", outside / "other-name.bin");
    ASSERT_TRUE(write_chosen(home / "notes.bin", allowed, own, "new").has_value());
    EXPECT_EQ(read_all(home / "notes.bin"), "new");
    // Shows that the name was replaced and the file not written in place: writing in place would
    // have put "new" under both names.
    EXPECT_EQ(read_all(outside / "other-name.bin"), "x");
    // The whole permission mask is compared, so the new file must be readable and writable by its
    // owner and give nothing to group or others.
    EXPECT_EQ((fs::status(home / "notes.bin").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    // No temporary file is left beside either.
    for (const auto& folder : {home, data}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
    }
}

// Between the check and the write, the folder name can come to mean another folder. The file name
// is history.db on purpose of the test: a write that followed the link would land on the real
// history and change its "x".
TEST_F(FileGuardsTest, AFolderSwappedForALinkAfterTheCheckIsNeverWrittenThrough) {
    const std::vector<fs::path> allowed = {home, data, install};
    const std::vector<fs::path> own = {data, install};
    const fs::path folder = home / "d";
    const fs::path real = home / "d.real";
    const fs::path link = home / "d.link";
    fs::create_directories(folder);
    fs::create_symlink(data, link);
    // Another process turns "d" into a link to the data folder and back, as fast as it can.
    std::atomic<bool> stop{false};
    // One round goes d to d.real, d.link to d, d back to d.link, and d.real back to d. Each rename
    // is atomic, so at any moment d is the user's folder, the link to data, or missing for an
    // instant between two steps.
    std::thread swapper([&] {
        while (!stop) {
            ::rename(folder.c_str(), real.c_str());
            ::rename(link.c_str(), folder.c_str());
            ::rename(folder.c_str(), link.c_str());
            ::rename(real.c_str(), folder.c_str());
        }
    });
    int written = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A refused or failed attempt is a fair outcome, as d may be the link or missing just
        // then; only the place of successful writes matters. Nothing before the join may leave the
        // function, because destroying a running std::thread ends the program.
        if (write_chosen(folder / "history.db", allowed, own, "diagnostics")) ++written;
    }
    // Must come before the join, which would otherwise wait for ever. The flag is read once per
    // round, so the swapper finishes its four renames first.
    stop = true;
    swapper.join();
    EXPECT_EQ(read_all(data / "history.db"), "x");
    // Even an attempt that failed halfway must not have put its temporary file into the data
    // folder.
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // What was written went into the user's folder, under whichever name it has now.
    if (written > 0) {
        const fs::path user_folder = fs::is_symlink(folder) ? real : folder;
        EXPECT_EQ(read_all(user_folder / "history.db"), "diagnostics");
    }
}

// Uses the folders of the running process instead of the small tree, so it checks the lists that
// the program itself supplies.
TEST(FileGuardsProcess, TheProgramsFoldersAreItsOwn) {
    const auto own = file_access::own_folders();
    const auto& paths = data_paths::data_paths();
    for (const auto& folder : {paths.config_dir, paths.data_dir, paths.logs_dir, paths.cache_dir}) {
        SCOPED_TRACE(folder.string());
        // Unlike canonical, weakly_canonical accepts a folder that does not exist yet.
        const fs::path canonical = fs::weakly_canonical(folder);
        // A folder counts as covered when it is listed or lies below a listed one. The added "/"
        // keeps neighbours apart: "/a/data2" does not lie in "/a/data".
        EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const fs::path& f) {
            return canonical == f || canonical.string().starts_with(f.string() + "/");
        }));
    }
    // The link /proc/self/exe names the running executable, and its folder must be in the list
    // itself; a listed parent would not do.
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_NE(std::find(own.begin(), own.end(), fs::canonical(exe)), own.end());
    // Called without lists, the check falls back on the process's own roots and folders, which
    // must cover settings.json in the data root.
    const auto settings = file_access::check_write_target((data_root() / "settings.json").string());
    ASSERT_FALSE(settings.has_value());
    EXPECT_NE(settings.error().message().find("program's own folder"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::testing
