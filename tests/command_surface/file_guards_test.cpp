// The shared "may write here" and "may delete this" checks over the
// program's own folders, system folders, links, pipes, devices and the
// user's home, on a small tree whose folders stand in for the real ones.
#include "commands/file_guards.hpp"

#include "data_paths.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

class FileGuardsTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        fs::create_symlink(data / "history.db", home / "to-history.db");
        fs::create_symlink("/etc/passwd", home / "to-system.txt");
        fs::create_symlink(outside / "not-yet.txt", home / "dangling.txt");
        fs::create_symlink(models, home / "models-shortcut");
        fs::create_symlink(outside / "victim.bin", models / "linked.bin");
        fs::create_directories(outside / "sub");
        fs::create_symlink(outside / "sub", models / "escape");
        std::ofstream(models / "victim.bin") << "x";  // what "escape/../victim.bin" reads as text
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

TEST_F(FileGuardsTest, MayWriteOnlyUserFilesOutsideTheProgramsFolders) {
    // As in the program: the data and executable folders are allowed roots
    // for reading, and own folders for writing.
    const std::vector<fs::path> allowed = {home, data, install};
    const std::vector<fs::path> own = {data, install};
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
        const auto result = commands::check_write_target(c.path, allowed, own);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->string(), c.expect);
        } else {
            ASSERT_FALSE(result.has_value()) << result->string();
            EXPECT_EQ(result.error().display(), c.expect);
        }
    }
    // A device is refused even where writing would be allowed.
    const auto device = commands::check_write_target("/dev/null", {"/dev"}, {});
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().display(), not_regular("/dev/null"));
}

TEST_F(FileGuardsTest, MayDeleteOnlyEntriesInsideTheModelsFolders) {
    const std::vector<fs::path> roots = {models, data / "models" / "parakeet"};
    auto not_inside = [](const fs::path& p) {
        return "Command error: Refusing to delete '" + p.string() + "': it is not inside the models folders";
    };
    auto not_model = [](const fs::path& p) {
        return "Command error: Refusing to delete '" + p.string() + "': not a model file or folder";
    };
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
        const auto result = commands::check_delete_target(c.path, roots);
        if (c.refusal.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().display();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.refusal);
        }
    }
}

TEST(FileGuardsProcess, TheProgramsFoldersAreItsOwn) {
    const auto own = commands::own_folders();
    const auto& paths = data_paths::data_paths();
    for (const auto& folder : {paths.config_dir, paths.data_dir, paths.logs_dir, paths.cache_dir}) {
        SCOPED_TRACE(folder.string());
        const fs::path canonical = fs::weakly_canonical(folder);
        EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const fs::path& f) {
            return canonical == f || canonical.string().starts_with(f.string() + "/");
        }));
    }
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_NE(std::find(own.begin(), own.end(), fs::canonical(exe)), own.end());
    const auto settings = commands::check_write_target((data_root() / "settings.json").string());
    ASSERT_FALSE(settings.has_value());
    EXPECT_NE(settings.error().message().find("program's own folder"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::testing
