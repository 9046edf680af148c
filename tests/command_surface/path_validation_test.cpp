/*
 * Runs the path checks against real folders, links and a named pipe, because the verdict depends
 * on where a path leads on disk and not on its spelling. The fixture tests hand in their own root
 * list, while the PathRoots tests use the process's fixed roots plus the models folder named in
 * the settings cache. That cache is shared by the whole process, so the tests that override it
 * reset it before and after.
 */
#include "file_access/path_validation.hpp"

#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using file_access::validate_user_path_within;

class PathValidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The base is made canonical first because the temporary folder may itself sit behind a
        // link. The expected strings are built from it and compared with fully resolved paths.
        base = fs::canonical(make_temp_dir("path-validation"));
        root = base / "root";
        fs::create_directories(root / "inner");
        fs::create_directories(base / "rootling");  // a sibling whose name starts with the root's
        fs::create_directories(base / "outside");
        std::ofstream(root / "inner" / "file.txt") << "x";
        std::ofstream(base / "outside" / "secret.txt") << "x";
        // The two links differ only in where they lead: "escape" ends outside the root and must be
        // refused, "shortcut" ends inside and must resolve to the real folder "inner".
        fs::create_symlink(base / "outside", root / "escape");
        fs::create_symlink(root / "inner", root / "shortcut");
    }

    fs::path base, root;
};

TEST_F(PathValidationTest, AcceptsOnlyCanonicalPathsInsideTheRoots) {
    const std::vector<fs::path> roots = {root};
    // Refusals quote the path as given, not as resolved, so a caller sees only its own text. The
    // order of checks shows too: the name of 4096 bytes also makes the whole path longer than
    // 4096, yet the error is the one about a name over 255 bytes. A missing last part is fine, but
    // its parent must exist.
    const struct {
        const char* what;
        std::string path;
        std::string expect;  // the canonical path, or the error's display text
        bool ok;
    } cases[] = {
        {"existing file", (root / "inner" / "file.txt").string(), (root / "inner" / "file.txt").string(), true},
        {"the root itself", root.string(), root.string(), true},
        {"file not written yet", (root / "inner" / "new.txt").string(), (root / "inner" / "new.txt").string(), true},
        {"dot-dot staying inside", (root / "inner" / ".." / "inner" / "file.txt").string(),
         (root / "inner" / "file.txt").string(), true},
        {"link to a folder inside", (root / "shortcut" / "file.txt").string(), (root / "inner" / "file.txt").string(),
         true},
        {"dot-dot leaving the root", (root / ".." / "outside" / "secret.txt").string(),
         "Command error: Access denied: path '" + (root / ".." / "outside" / "secret.txt").string() +
             "' is outside allowed directories",
         false},
        {"link leaving the root", (root / "escape" / "secret.txt").string(),
         "Command error: Access denied: path '" + (root / "escape" / "secret.txt").string() +
             "' is outside allowed directories",
         false},
        {"new file behind a link leaving the root", (root / "escape" / "new.txt").string(),
         "Command error: Access denied: path '" + (root / "escape" / "new.txt").string() +
             "' is outside allowed directories",
         false},
        {"sibling sharing the name prefix", (base / "rootling").string(),
         "Command error: Access denied: path '" + (base / "rootling").string() + "' is outside allowed directories",
         false},
        {"empty", "", "Command error: Invalid path: path cannot be empty", false},
        {"parent missing", (root / "nope" / "x.txt").string(),
         "Command error: Invalid path: parent directory does not exist for '" + (root / "nope" / "x.txt").string() + "'",
         false},
        {"missing path ending in dot-dot", (root / "nope" / "..").string(),
         "Command error: Invalid path: cannot determine file name for '" + (root / "nope" / "..").string() + "'",
         false},
        {"file-system root", "/", "Command error: Access denied: path '/' is outside allowed directories", false},
        // The system reads a path only up to a NUL: "inner/file.txt\0x" would be the file.
        {"NUL byte", (root / "inner" / "file.txt").string() + std::string(1, '\0') + "x",
         "Command error: Invalid path: path contains a NUL byte", false},
        {"line feed", (root / "inner" / "a\nb").string(), "Command error: Invalid path: path contains a control character",
         false},
        {"escape", (root / "inner" / "a\x1b[2Jb").string(),
         "Command error: Invalid path: path contains a control character", false},
        {"delete character", (root / "inner" / "a\x7f").string(),
         "Command error: Invalid path: path contains a control character", false},
        {"a 4 KB name", (root / "inner" / std::string(4096, 'a')).string(),
         "Command error: Invalid path: a name in the path is longer than 255 bytes", false},
        {"a name of 255 bytes", (root / "inner" / std::string(255, 'a')).string(),
         (root / "inner" / std::string(255, 'a')).string(), true},
        {"a path over 4096 bytes", root.string() + [] {
             // Each step adds 201 bytes, a slash and a 200-byte name. Twenty steps give 4020, so
             // the loop takes one more and ends at 4221. The names stay under the 255-byte limit,
             // which leaves the total length as the only limit exceeded.
             std::string tail;
             while (tail.size() <= 4096) tail += "/" + std::string(200, 'd');
             return tail;
         }(),
         "Command error: Invalid path: path is longer than 4096 bytes", false},
        {"UTF-8 name", (root / "inner" / "заметки.txt").string(), (root / "inner" / "заметки.txt").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = validate_user_path_within(c.path, roots);
        if (c.ok) {
            // The fatal check guards the dereference below; the first row that fails it ends the
            // test, and the trace names that row.
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->string(), c.expect);
        } else {
            ASSERT_FALSE(result.has_value()) << result->string();
            EXPECT_EQ(result.error().display(), c.expect);
        }
    }
}

TEST_F(PathValidationTest, RelativePathsResolveAgainstTheWorkingFolder) {
    // The working folder belongs to the whole process. It is put back before any assertion,
    // because a failed ASSERT returns at once and would leave later tests running inside this
    // temporary folder.
    const fs::path previous = fs::current_path();
    fs::current_path(root / "inner");
    const auto inside = validate_user_path_within("file.txt", {root});
    // From root/inner the two steps up reach the base folder, so this names the existing file
    // outside the root. The refusal repeats the relative text and does not show the absolute path.
    const auto outside = validate_user_path_within("../../outside/secret.txt", {root});
    fs::current_path(previous);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(*inside, root / "inner" / "file.txt");
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().display(),
              "Command error: Access denied: path '../../outside/secret.txt' is outside allowed directories");
}

TEST_F(PathValidationTest, RefusalLogsTheGivenAndTheResolvedPath) {
    // The capture has to exist before the call whose warning it collects.
    LogCapture logs;
    const std::string given = (root / "escape" / "secret.txt").string();
    ASSERT_FALSE(validate_user_path_within(given, {root}).has_value());
    const auto resolved = (base / "outside" / "secret.txt").string();
    // The log holds both spellings, unlike the error returned to the caller, so the link's real
    // destination can be found there. Exactly one such record is expected per refusal.
    EXPECT_EQ(logs.count(log::Level::Warn, "[SECURITY] Path outside allowed roots blocked: '" + given +
                                               "' (resolved to '" + resolved + "')"),
              1u);
    for (const auto& record : logs.containing("[SECURITY] Path outside")) {
        EXPECT_EQ(record.target, "brimvale_lib::commands::validation");
    }
}

TEST(PathRoots, TheFileSystemRootIsNeverAnAllowedRoot) {
    // A process started from "/" (or with HOME=/) must not accept every path.
    const auto roots = file_access::normalise_roots({"/", "/tmp", "", "/tmp/", "/tmp"});
    // The spellings "/tmp" and "/tmp/" and the repeated entry collapse into one root, and "/" adds
    // none. If "/" were kept, every absolute path would count as inside.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.front(), fs::canonical("/tmp"));
    for (const auto& r : file_access::static_allowed_roots()) EXPECT_NE(r, fs::path("/"));
    EXPECT_FALSE(file_access::validate_user_path("/usr/bin/env").has_value());
}

// A folder outside every fixed root (home, temporary folder, working and
// executable folders) that is not a system folder either.
fs::path folder_outside_the_fixed_roots() {
    // The process id keeps test processes running at the same time from sharing, and deleting,
    // each other's folder. The process must be able to create folders under /srv, otherwise
    // create_directories throws.
    const fs::path folder = fs::path("/srv") / ("brimvale-models-test-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "model.bin") << "weights";
    return folder;
}

TEST(PathRoots, ModelsFolderIsARootForModelFilesOnlyWhileTheSettingNamesIt) {
    settings_cache::reset_for_testing();
    const fs::path shared = folder_outside_the_fixed_roots();
    const std::string file = (shared / "model.bin").string();
    // The file exists, so this refusal comes from the roots alone and gives the baseline for the
    // acceptance that follows.
    EXPECT_FALSE(file_access::validate_user_path(file).has_value());
    settings_cache::apply_setting_overrides({{"shared_models_path", shared.string()}});
    EXPECT_TRUE(file_access::validate_user_path(file).has_value());
    // Text reads, settings import and export, history export: the fixed roots only.
    EXPECT_FALSE(file_access::validate_user_data_path(file).has_value());
    // Roots are worked out from the current setting at each call: once it no longer names the
    // folder, the file accepted a moment ago is refused.
    settings_cache::apply_setting_overrides({{"shared_models_path", ""}});
    EXPECT_FALSE(file_access::validate_user_path(file).has_value());

    // The local models folder needs two settings, a path and a switch. A path with the switch off
    // opens nothing.
    settings_cache::apply_setting_overrides({{"local_models_path", shared.string()}, {"local_models_enabled", false}});
    EXPECT_FALSE(file_access::validate_user_path(file).has_value());
    // Only the switch is passed here. The file is then accepted, so overrides are merged into the
    // earlier ones and the path set before still holds.
    settings_cache::apply_setting_overrides({{"local_models_enabled", true}});
    EXPECT_TRUE(file_access::validate_user_path(file).has_value());
    settings_cache::reset_for_testing();
    fs::remove_all(shared);
}

TEST(PathRoots, SystemFolderStoredAsModelsFolderIsNoRoot) {
    settings_cache::reset_for_testing();
    for (const char* folder : {"/usr/share", "/etc", "/"}) {
        SCOPED_TRACE(folder);
        // Each override replaces the previous folder. Were it taken as a root, "/usr/share" would
        // let the first path through, "/etc" the second and "/" both.
        settings_cache::apply_setting_overrides({{"shared_models_path", folder}});
        EXPECT_FALSE(file_access::validate_user_path("/usr/share/doc").has_value());
        EXPECT_FALSE(file_access::validate_user_path("/etc/hostname").has_value());
    }
    settings_cache::reset_for_testing();
}

TEST(PathRoots, OnlyRegularFilesAreRead) {
    const fs::path dir = data_root() / "regular-files";
    fs::create_directories(dir);
    std::ofstream(dir / "plain.txt") << "text";
    // Opening a pipe for reading normally waits until a writer appears, so a check that opened the
    // file to learn its type would hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_TRUE(file_access::require_regular_file(dir / "plain.txt", "plain.txt"));
    EXPECT_TRUE(file_access::require_regular_file(dir / "missing", "missing")) << "the open reports a missing file";
    // The second argument is the name used in the message, which is why the error says 'pipe' and
    // not the full path.
    const auto pipe = file_access::require_regular_file(dir / "pipe", "pipe");  // answers at once, never opens it
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().display(), "Command error: Not a regular file: 'pipe'");
    // A folder is refused like the pipe: existing is not enough.
    EXPECT_FALSE(file_access::require_regular_file(dir, "dir"));
    fs::remove_all(dir);
}

TEST(PathRoots, DataFolderFileNotYetWrittenIsAccepted) {
    // The data folder counts as a fixed root without any setting, and the file may be missing
    // because its parent exists.
    const auto result = file_access::validate_user_path((data_root() / "export.json").string());
    ASSERT_TRUE(result.has_value()) << result.error().display();
}

}  // namespace
}  // namespace brimvale::testing
