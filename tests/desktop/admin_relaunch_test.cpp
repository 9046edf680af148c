/*
 * Checks the switch for running as administrator, from the command down to what it leaves behind.
 * The tests prepare the simulated system and the settings file, call the desktop functions and
 * then look at the traces: the file on disk, the recorded relaunches, the elevated logon task and
 * the login entry. The simulated state has to be set before the call, since the outcome depends on
 * whether the process is elevated and whether the prompt is accepted.
 */
#include "desktop/admin_relaunch.hpp"

#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kExe = "/usr/bin/true";
const std::string kCancelled = "Command error: Запуск от администратора отменён в UAC.";

// A success becomes a marker text, so a test that expects an error fails with a readable
// difference instead of asking a successful result for its error.
std::string error_text(const AppResult<json>& result) { return result ? "<succeeded>" : result.error().display(); }

// The administrator mode on the simulation: the prompt is refused unless a
// test accepts it, the relaunch's exit is counted instead of taken.
class AdminRelaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fills `sim`, which the next line already uses, so this has to come first.
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        sim->processes->set_current_exe(fs::path(kExe));
        // An output stream creates the file but not its folders.
        fs::create_directories(settings_cache::settings_path().parent_path());
        // The language key is there to show that a change of run_as_admin keeps the other keys.
        std::ofstream(settings_cache::settings_path()) << R"({"run_as_admin": false, "language": "ru"})";
        ops.exit_after_relaunch = [this] { ++exits; };
    }
    void TearDown() override { fs::remove(settings_cache::settings_path()); }

    // Starts from the current state, so the recorded relaunches and the supported flag survive.
    // Leaving out the task clears a registered one.
    void set_extras(bool elevated, bool accepts, std::optional<fs::path> task = std::nullopt) {
        auto state = sim->extras->state();
        state.elevated = elevated;
        state.prompt_accepts = accepts;
        state.elevated_task = std::move(task);
        sim->extras->set_state(state);
    }
    // Reads the file itself. When there is nothing to read it gives null, whose keys equal neither
    // true nor false, so a check fails instead of throwing.
    static json on_disk() { return settings_cache::read_settings_object_from_disk().value_or(json()); }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    desktop::AdminRelaunchOps ops;
    int exits = 0;
};

TEST_F(AdminRelaunchTest, EnabledMustBeABoolean) {
    // No key, a string, a number and parameters that are no object: none of them is converted to a
    // boolean.
    for (const json& params : {json::object(), json{{"enabled", "true"}}, json{{"enabled", 1}}, json(nullptr)}) {
        SCOPED_TRACE(params.dump());
        EXPECT_EQ(error_text(desktop::set_run_as_admin_command(params, ops)),
                  "Command error: Missing 'enabled' boolean parameter");
    }
    EXPECT_EQ(exits, 0);
}

TEST_F(AdminRelaunchTest, RefusedPromptAtTheRelaunchResetsTheSetting) {
    set_extras(false, false);
    EXPECT_EQ(error_text(desktop::set_run_as_admin_command({{"enabled", true}}, ops)), kCancelled);
    EXPECT_EQ(on_disk()["run_as_admin"], false);
    EXPECT_EQ(on_disk()["language"], "ru");  // the rest of the file is kept
    // With no new process to take over, this one has to stay alive.
    EXPECT_TRUE(sim->extras->state().relaunches.empty());
    EXPECT_EQ(exits, 0);
    const auto status = desktop::run_as_admin_status_json(desktop::run_as_admin_status());
    EXPECT_EQ(status, (json{{"elevated", false}, {"enabled", false}, {"supported", true}}));
}

TEST_F(AdminRelaunchTest, AcceptedPromptRelaunchesWithTheOwnPidAndEndsThisProcess) {
    set_extras(false, true);
    const auto answer = desktop::set_run_as_admin_command({{"enabled", true}}, ops);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    // The answer still says not elevated, because it describes this process and not the relaunched
    // one.
    EXPECT_EQ(*answer, (json{{"elevated", false}, {"enabled", true}, {"supported", true}}));
    const auto relaunches = sim->extras->state().relaunches;
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(relaunches[0],
              (std::vector<std::string>{"--wait-pid", std::to_string(sim->processes->self_pid())}));
    EXPECT_EQ(exits, 1);
}

TEST_F(AdminRelaunchTest, ElevatedProcessRegistersTheTaskOnlyWhenAutostartIsOn) {
    // The prompt would be refused, yet both commands succeed: a process that is already elevated
    // neither asks nor relaunches.
    set_extras(true, false);
    ASSERT_TRUE(desktop::set_run_as_admin_command({{"enabled", true}}, ops).has_value());
    EXPECT_FALSE(sim->extras->state().elevated_task.has_value());
    EXPECT_EQ(on_disk()["run_as_admin"], true);

    // With the login entry on, the task replaces it.
    sim->autostart->set_entry(platform::AutostartEntry{kExe});
    // Captures from here on, so the count of one belongs to the second command alone.
    LogCapture logs;
    ASSERT_TRUE(desktop::set_run_as_admin_command({{"enabled", true}}, ops).has_value());
    EXPECT_EQ(sim->extras->state().elevated_task, fs::path(kExe));
    EXPECT_FALSE(sim->autostart->entry().has_value());
    EXPECT_EQ(logs.count(log::Level::Info, std::string("[admin_run] elevated logon task registered for ") + kExe), 1u);
    EXPECT_EQ(exits, 0);
}

TEST_F(AdminRelaunchTest, SwitchingOffRemovesTheTaskAndRestoresTheLoginEntry) {
    std::ofstream(settings_cache::settings_path()) << R"({"run_as_admin": true})";
    set_extras(true, false, fs::path(kExe));
    ASSERT_TRUE(desktop::set_run_as_admin_command({{"enabled", false}}, ops).has_value());
    EXPECT_FALSE(sim->extras->state().elevated_task.has_value());
    ASSERT_TRUE(sim->autostart->entry().has_value());
    // The login entry is built anew from the current executable, since none existed before the
    // switch.
    EXPECT_EQ(sim->autostart->entry()->exe, kExe);
    EXPECT_EQ(on_disk()["run_as_admin"], false);

    // No task to remove: no login entry appears, and deleting succeeds.
    sim->autostart->set_entry(std::nullopt);
    ASSERT_TRUE(desktop::set_run_as_admin_command({{"enabled", false}}, ops).has_value());
    EXPECT_FALSE(sim->autostart->entry().has_value());

    // A refused prompt while not elevated is the answer; the setting stays.
    std::ofstream(settings_cache::settings_path()) << R"({"run_as_admin": true})";
    set_extras(false, false, fs::path(kExe));
    EXPECT_EQ(error_text(desktop::set_run_as_admin_command({{"enabled", false}}, ops)), kCancelled);
    // The task is still registered, so the setting stays on, while a refused switch-on ends with
    // false. Either way the file agrees with what is in force.
    EXPECT_EQ(on_disk()["run_as_admin"], true);
}

TEST_F(AdminRelaunchTest, ASystemWithoutElevationCannotRelaunch) {
    // set_extras leaves the supported flag alone, so this test changes it directly.
    auto state = sim->extras->state();
    state.supported = false;
    sim->extras->set_state(state);
    EXPECT_EQ(error_text(desktop::set_run_as_admin_command({{"enabled", true}}, ops)),
              "Command error: Run as administrator is not supported on this system");
    EXPECT_TRUE(sim->extras->state().relaunches.empty());
    EXPECT_EQ(on_disk()["run_as_admin"], false);
    EXPECT_EQ(desktop::run_as_admin_status_json(desktop::run_as_admin_status()),
              (json{{"elevated", false}, {"enabled", false}, {"supported", false}}));
    // Switching off has no task to remove and succeeds.
    EXPECT_TRUE(desktop::set_run_as_admin_command({{"enabled", false}}, ops).has_value());
}

TEST_F(AdminRelaunchTest, StartupReconcileRegistersTheTaskForAnElevatedAutostart) {
    std::ofstream(settings_cache::settings_path()) << R"({"run_as_admin": true})";
    set_extras(false, false);
    sim->autostart->set_entry(platform::AutostartEntry{kExe});
    desktop::reconcile_admin_autostart();  // not elevated: nothing
    EXPECT_FALSE(sim->extras->state().elevated_task.has_value());

    // Now elevated and still without a task. The login entry set above remains and is what marks
    // autostart as on.
    set_extras(true, false);
    desktop::reconcile_admin_autostart();
    EXPECT_EQ(sim->extras->state().elevated_task, fs::path(kExe));
    EXPECT_FALSE(sim->autostart->entry().has_value());

    // A task that cannot be registered is logged.
    auto state = sim->extras->state();
    state.task_error = "access denied";
    sim->extras->set_state(state);
    LogCapture logs;
    // By now the login entry is gone and the task exists, so the warning also shows that
    // reconciling registers the task again instead of skipping it.
    desktop::reconcile_admin_autostart();
    EXPECT_EQ(logs.count(log::Level::Warn, "[admin_run] startup reconcile failed: registering the elevated autostart: access denied"), 1u);
}

}  // namespace
}  // namespace brimvale::testing
