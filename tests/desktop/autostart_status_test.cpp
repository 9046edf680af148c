/*
 * Checks how autostart is queried, switched and validated. Autostart can rest on a login entry or
 * on an elevated logon task, and run_as_admin in the settings file together with the system's
 * support for elevation decides which of them a switch changes. The fixture tests prepare both in
 * the simulation and the file before each call. The validation tests need no simulation: they
 * create real files, because the check looks at existence, file type and permissions.
 */
#include "desktop/autostart_status.hpp"

#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using desktop::AutostartStatus;

// The error text of a failed result; a marker when it succeeded.
template <typename T>
std::string error_text(const T& result) {
    // Serves two kinds of result: validation fails with a plain string, the other calls with an
    // error object that has display().
    if (result) return "<succeeded>";
    // error() may return a reference, hence the decay before comparing types. The branch not taken
    // is discarded at compile time, so a string is never asked for display().
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, std::string>) return result.error();
    else return result.error().display();
}

// Exists, is absolute and lies in no folder that the validation refuses.
constexpr const char* kExe = "/usr/bin/true";

class AutostartStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        // Switching on validates the current executable, so it has to be a real file that passes.
        sim->processes->set_current_exe(fs::path(kExe));
        // An empty object has no run_as_admin, which counts as off, so tests begin with the login
        // entry in charge.
        write_settings(R"({})");
    }
    void TearDown() override { fs::remove(settings_cache::settings_path()); }

    // Replaces the whole file. The temporary stream closes at the end of its statement, so the
    // text is on disk before the caller goes on.
    static void write_settings(const std::string& text) {
        fs::create_directories(settings_cache::settings_path().parent_path());
        std::ofstream(settings_cache::settings_path()) << text;
    }
    // Leaves the prompt's answer at the simulation's default, which is a refusal.
    void set_extras(bool supported, bool elevated, std::optional<fs::path> task) {
        auto state = sim->extras->state();
        state.supported = supported;
        state.elevated = elevated;
        state.elevated_task = std::move(task);
        sim->extras->set_state(state);
    }

    std::shared_ptr<platform::sim::SimPlatform> sim;
};

TEST_F(AutostartStatusTest, QueryComparesTheEntryWithTheCurrentExecutable) {
    struct Case {
        const char* name;
        std::optional<std::string> entry;
        bool task;
        bool enabled;
        bool mismatch_logged;
    };
    // The third row holds "/USR/BIN/True" with its quotes and still matches /usr/bin/true, so
    // quotes and letter case are ignored. In the last row the task alone makes autostart enabled
    // while there is no path to show.
    const Case cases[] = {
        {"no entry", std::nullopt, false, false, false},
        {"the same program", std::string(kExe), false, true, false},
        {"quoted, other letter case", std::string("\"/USR/BIN/True\""), false, true, false},
        {"another program", std::string("/opt/old/brimvale"), false, false, true},
        {"no entry but the elevated task", std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->autostart->set_entry(c.entry ? std::optional(platform::AutostartEntry{*c.entry}) : std::nullopt);
        set_extras(true, false, c.task ? std::optional<fs::path>(kExe) : std::nullopt);
        // A fresh capture for each row, so that a mismatch logged by one does not count for the
        // next.
        LogCapture logs;
        const auto status = desktop::query_autostart();
        ASSERT_TRUE(status.has_value()) << status.error().display();
        EXPECT_EQ(status->enabled, c.enabled);
        // The path comes back exactly as stored, quotes and letter case included.
        EXPECT_EQ(status->exe_path, c.entry);
        EXPECT_EQ(logs.containing("Autostart registry value doesn't match current exe").size(),
                  c.mismatch_logged ? 1u : 0u);
    }
    // A system without elevated tasks (Linux) counts the task as absent.
    sim->autostart->set_entry(std::nullopt);
    set_extras(false, false, fs::path(kExe));
    EXPECT_FALSE(desktop::query_autostart()->enabled);
}

TEST_F(AutostartStatusTest, StatusJsonKeepsNullForAMissingEntry) {
    // Compared as text, so a null path must appear as a key with null and not be left out.
    EXPECT_EQ(desktop::autostart_status_json(AutostartStatus{false, std::nullopt}).dump(),
              R"({"enabled":false,"exe_path":null})");
    EXPECT_EQ(desktop::autostart_status_json(AutostartStatus{true, "/a"}).dump(), R"({"enabled":true,"exe_path":"/a"})");
}

TEST_F(AutostartStatusTest, SwitchWritesTheLoginEntryOrTheElevatedTask) {
    auto on = desktop::set_autostart_enabled(true);
    ASSERT_TRUE(on.has_value()) << on.error().display();
    EXPECT_EQ(on->exe_path, kExe);
    ASSERT_TRUE(sim->autostart->entry().has_value());
    EXPECT_EQ(sim->autostart->entry()->exe, kExe);
    ASSERT_TRUE(desktop::set_autostart_enabled(false).has_value());
    EXPECT_FALSE(sim->autostart->entry().has_value());

    // With run_as_admin on disk the task is switched and the entry left alone.
    write_settings(R"({"run_as_admin": true})");
    set_extras(true, true, std::nullopt);
    // A foreign path serves as a marker: if the switch touched the login entry, it would no longer
    // read /opt/other.
    sim->autostart->set_entry(platform::AutostartEntry{"/opt/other"});
    ASSERT_TRUE(desktop::set_autostart_enabled(true).has_value());
    EXPECT_EQ(sim->extras->state().elevated_task, fs::path(kExe));
    EXPECT_EQ(sim->autostart->entry()->exe, "/opt/other");
    ASSERT_TRUE(desktop::set_autostart_enabled(false).has_value());
    EXPECT_FALSE(sim->extras->state().elevated_task.has_value());

    // A task change from a process that is not elevated prompts first; a
    // refused prompt changes nothing.
    set_extras(true, false, std::nullopt);
    // The file still says run_as_admin, so this goes to the task and needs the prompt.
    EXPECT_EQ(error_text(desktop::set_autostart_enabled(true)), "Command error: Запуск от администратора отменён в UAC.");
    EXPECT_FALSE(sim->extras->state().elevated_task.has_value());

    // Where the system has no elevation (Linux) the mode has nothing to act
    // on: the login entry is switched.
    set_extras(false, false, std::nullopt);
    // run_as_admin is still true on disk, yet the entry changes from /opt/other to the current
    // executable.
    ASSERT_TRUE(desktop::set_autostart_enabled(true).has_value());
    EXPECT_EQ(sim->autostart->entry()->exe, kExe);
}

TEST_F(AutostartStatusTest, CurrentExecutableThatCannotBeUsedIsRefused) {
    sim->processes->set_current_exe(fs::path("/no/such/brimvale"));
    // The validation's own message, with the command's prefix in front.
    EXPECT_EQ(error_text(desktop::set_autostart_enabled(true)),
              "Command error: Autostart: executable does not exist: /no/such/brimvale");
    EXPECT_FALSE(sim->autostart->entry().has_value());
    // Switching off needs no validation.
    EXPECT_TRUE(desktop::set_autostart_enabled(false).has_value());
}

TEST(AutostartValidation, RefusesPathsThatAreUnsafeToStartAtLogin) {
    const fs::path dir = make_temp_dir("autostart");  // under the system's temporary folder
    const fs::path plain = dir / "brimvale";
    const fs::path semicolon = dir / "a;b";
    const fs::path dollar = dir / "a$b";
    const fs::path not_executable = dir / "notes.txt";
    for (const auto& f : {plain, semicolon, dollar, not_executable}) std::ofstream(f) << "#!/bin/sh\n";
    for (const auto& f : {plain, semicolon, dollar}) {
        // A new file has no execute permission. notes.txt is left that way to be refused for it.
        fs::permissions(f, fs::perms::owner_exec, fs::perm_options::add);
    }

    struct Case {
        fs::path path;
        std::optional<std::string> error;
    };
    // The rows also fix the order of the checks. All the files made here lie under tmp, yet the
    // missing path, the folder, notes.txt and the two odd names report their own faults, so the
    // folder name is looked at last and only the plain file gets that far.
    const Case cases[] = {
        {"/usr/bin/true", std::nullopt},
        {dir / "missing", "Autostart: executable does not exist: " + (dir / "missing").string()},
        {".", "Autostart: executable path must be absolute"},
        {dir, "Autostart: executable is not a regular executable file: " + dir.string()},
        {not_executable, "Autostart: executable is not a regular executable file: " + not_executable.string()},
        {semicolon, "Autostart: path contains suspicious character: ';'"},
        {dollar, "Autostart: path contains suspicious character: '$'"},
        {plain, "Autostart: executable is in suspicious directory: tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto valid = desktop::validate_autostart_exe(c.path);
        if (c.error) EXPECT_EQ(error_text(valid), *c.error);
        else EXPECT_TRUE(valid.has_value()) << valid.error();
    }
}

TEST(AutostartValidation, OnlyWholeFolderNamesCount) {
    // A folder outside the temporary one, so that only the tested names matter.
    const fs::path base = fs::path("/dev/shm") / ("bv-autostart-" + std::to_string(::getpid()));
    // With an error code the calls do not throw where /dev/shm is missing or read-only, and the
    // test can skip.
    std::error_code ec;
    fs::create_directories(base / "Downloads", ec);
    fs::create_directories(base / "Temporary", ec);
    if (ec) GTEST_SKIP() << "/dev/shm is not writable here";
    for (const char* folder : {"Downloads", "Temporary"}) {
        std::ofstream(base / folder / "app") << "x";
        // Without the execute permission the file would be refused before its folder names are
        // looked at.
        fs::permissions(base / folder / "app", fs::perms::owner_exec, fs::perm_options::add);
    }
    // Downloads is reported as downloads, so folder names are compared in lower case.
    EXPECT_EQ(error_text(desktop::validate_autostart_exe(base / "Downloads" / "app")),
              "Autostart: executable is in suspicious directory: downloads");
    // Temporary contains temp as a part of its name and still passes.
    EXPECT_TRUE(desktop::validate_autostart_exe(base / "Temporary" / "app").has_value());
    fs::remove_all(base, ec);
}

TEST_F(AutostartStatusTest, RunAsAdminIsReadFromDiskNotFromTheCache) {
    // Only the cache says true here, while the file holds an empty object.
    settings_cache::apply_setting_overrides({{"run_as_admin", true}});
    EXPECT_FALSE(desktop::run_as_admin_enabled());
    // Takes the true value out of the cache again, so the next true answer can come only from the
    // file.
    settings_cache::apply_setting_overrides({{"run_as_admin", nullptr}});
    write_settings(R"({"run_as_admin": true})");
    EXPECT_TRUE(desktop::run_as_admin_enabled());
    fs::remove(settings_cache::settings_path());
    // A missing file counts as off and is no error.
    EXPECT_FALSE(desktop::run_as_admin_enabled());
}

}  // namespace
}  // namespace brimvale::testing
