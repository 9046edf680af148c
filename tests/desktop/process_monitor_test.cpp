/*
 * Tests the process monitor, which unloads the model when a watched program appears, against a
 * simulated process table and a clock moved by hand. A test starts programs in the table, starts
 * the monitor and advances the clock one scan at a time, then looks at the counters, the emitted
 * events and the log. The monitor works beside the test thread and there is one for the whole
 * program, so the state its callbacks touch is atomic or locked, and it is stopped after each
 * test.
 */
#include "desktop/process_monitor.hpp"

#include "commands/shell_services.hpp"
#include "desktop/invoke_command.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Emitted {
    std::string event;
    json payload;
};

// A process monitor on the simulated process table and a clock the test
// moves; the engine calls are counters and switches.
class ProcessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        clock = std::make_shared<desktop::ManualMonitorClock>();
    }
    // The callbacks in ops() point into the fixture, so the monitor must be ended before its
    // members are destroyed.
    void TearDown() override { desktop::stop_process_monitor(); }

    desktop::ProcessMonitorOps ops() {
        desktop::ProcessMonitorOps o;
        o.scan = [this] {
            auto names = desktop::scan_process_names();
            // Raised after the table was read but before the names are handled, so the count alone
            // does not show that a scan is finished; await_scan also asks that the monitor be
            // asleep.
            ++scans;
            return names;
        };
        o.engine_busy = [this] { return busy.load(); };
        o.model_load_in_progress = [this] { return loading.load(); };
        o.unload_active_model = [this] { ++unloads; };
        o.emit = [this](const std::string& event, const json& payload) {
            std::lock_guard hold(lock);
            emitted.push_back({event, payload});
        };
        o.clock = clock;
        return o;
    }

    void start(const std::vector<std::string>& programs) {
        ASSERT_TRUE(desktop::start_process_monitor(programs, ops()).has_value());
    }
    // Waits until scan number `n` has been handled completely.
    void await_scan(int n) {
        ASSERT_TRUE(test::eventually([&] { return scans.load() >= n && clock->sleeping(); })) << "scan " << n;
        EXPECT_EQ(scans.load(), n);
    }
    // The next scan, 10 s later.
    void next_scan() {
        // Read before the clock moves; afterwards the new scan might already be counted, and the
        // wait would be for one that never comes.
        const int n = scans.load() + 1;
        clock->advance(desktop::kProcessScanInterval);
        await_scan(n);
    }
    // Returns a copy, so the caller can walk it without the lock while the monitor goes on
    // emitting.
    std::vector<Emitted> events() {
        std::lock_guard hold(lock);
        return emitted;
    }
    std::uint32_t run(const std::string& exe) { return sim->processes->start_process(exe, "/opt/games/" + exe); }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::shared_ptr<desktop::ManualMonitorClock> clock;
    std::atomic<int> scans{0};
    std::atomic<int> unloads{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> loading{false};
    std::mutex lock;
    std::vector<Emitted> emitted;
};

TEST_F(ProcessMonitorTest, UnloadsOnceWhileAWatchedProgramRunsAndAgainWhenItComesBack) {
    const auto pid = run("game.exe");
    LogCapture logs;
    start({"Game.EXE"});  // names compare lower-cased
    await_scan(1);        // the first scan runs at once
    EXPECT_EQ(unloads.load(), 1);
    EXPECT_TRUE(desktop::process_monitor_target_running());
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "bv:model_unloaded");
    EXPECT_EQ(sent[0].payload, json::object());
    EXPECT_EQ(sent[1].event, "process_detected");
    EXPECT_EQ(sent[1].payload, (json{{"process_name", "game.exe"}, {"action", "model_unloaded"}}));
    EXPECT_EQ(logs.count(log::Level::Info, R"(Process monitor started. Watching: {"game.exe"})"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "Target process detected: game.exe"), 1u);

    next_scan();  // still running: nothing new
    EXPECT_EQ(unloads.load(), 1);

    // Forgetting a program takes a scan that finds it gone; after that its return counts as new
    // and unloads a second time.
    sim->processes->end_process(pid);
    next_scan();
    EXPECT_FALSE(desktop::process_monitor_target_running());
    EXPECT_EQ(logs.count(log::Level::Debug, "Target process no longer running: game.exe"), 1u);

    run("game.exe");
    next_scan();
    EXPECT_EQ(unloads.load(), 2);
}

TEST_F(ProcessMonitorTest, NamesMustCarryTheExtensionAndUnknownExecutablesAreIgnored) {
    run("game.exe");
    sim->processes->start_process("hidden.exe", std::nullopt);  // another user's process: no executable path
    // "game" does not match game.exe, and a process without an executable path is not detected
    // although its name is on the list.
    start({"game", "hidden.exe"});
    await_scan(1);
    EXPECT_EQ(unloads.load(), 0);
    EXPECT_FALSE(desktop::process_monitor_target_running());
}

// The page stores full paths; the running programs are known by file name.
TEST_F(ProcessMonitorTest, AFullPathEntryMatchesTheRunningProgramByItsFileName) {
    run("render-farm");
    // run() puts the program under /opt/games, so the folder differs from the entry's and the
    // match rests on the lower-cased file name alone.
    start({"/opt/tools/Render-Farm"});
    await_scan(1);
    EXPECT_EQ(unloads.load(), 1);
    EXPECT_EQ(events().back().payload, (json{{"process_name", "render-farm"}, {"action", "model_unloaded"}}));
    for (const auto& [entry, name] : std::vector<std::pair<std::string, std::string>>{
             {"/opt/tools/render-farm", "render-farm"},
             {"C:\\Games\\Game.EXE", "game.exe"},
             {"plain", "plain"},
             {"/dir/", ""},
         }) {
        EXPECT_EQ(desktop::watched_program_name(entry), name) << entry;
    }
}

TEST_F(ProcessMonitorTest, ABusyEngineOrALoadDefersUntilTheProgramHasGoneAndReturned) {
    struct Case {
        const char* name;
        std::atomic<bool>* flag;
        const char* warning;
    };
    const Case cases[] = {
        {"recording", &busy, "Target process game.exe detected but engine busy — deferring unload"},
        {"loading", &loading, "Target process game.exe detected but model load in progress — deferring unload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by both rounds, and await_scan(1) wants the count to be exactly 1.
        // No monitor runs at this point, so nothing changes the counters in between.
        unloads = 0;
        scans = 0;
        const auto pid = run("game.exe");
        c.flag->store(true);
        LogCapture logs;
        start({"game.exe"});
        await_scan(1);
        EXPECT_EQ(logs.count(log::Level::Warn, c.warning), 1u);
        EXPECT_EQ(unloads.load(), 0);

        c.flag->store(false);
        next_scan();  // still running: the deferred program counts as seen
        EXPECT_EQ(unloads.load(), 0);

        sim->processes->end_process(pid);
        // The scan between the end and the restart is needed: if both fell between two scans, the
        // monitor would see the name without a break and not unload.
        next_scan();
        const auto again = run("game.exe");
        next_scan();
        EXPECT_EQ(unloads.load(), 1);
        desktop::stop_process_monitor();
        // A copy left over here would keep the name in the table in the next round, and ending
        // that round's pid would not make the program disappear.
        sim->processes->end_process(again);
    }
}

TEST_F(ProcessMonitorTest, TwoProgramsStartingTogetherEachUnloadAndAnnounce) {
    start({"editor.exe", "game.exe"});
    await_scan(1);
    run("game.exe");
    run("editor.exe");
    next_scan();
    // One unload per program, not per scan. The announcements come with editor.exe first although
    // game.exe was started first.
    EXPECT_EQ(unloads.load(), 2);
    std::vector<std::string> detected;
    for (const auto& e : events()) {
        if (e.event == "process_detected") detected.push_back(e.payload.at("process_name"));
    }
    EXPECT_EQ(detected, (std::vector<std::string>{"editor.exe", "game.exe"}));
}

TEST_F(ProcessMonitorTest, AnEmptyListLeavesTheRunningMonitorAndStopEndsIt) {
    start({"game.exe"});
    await_scan(1);
    ASSERT_TRUE(desktop::start_process_monitor({}, ops()).has_value());
    EXPECT_TRUE(desktop::process_monitor_running());
    run("game.exe");
    next_scan();  // the old list still applies
    EXPECT_EQ(unloads.load(), 1);

    LogCapture logs;
    desktop::stop_process_monitor();
    EXPECT_FALSE(desktop::process_monitor_running());
    // False although game.exe still runs in the table: the answer belongs to the monitor and is
    // cleared with it.
    EXPECT_FALSE(desktop::process_monitor_target_running());
    EXPECT_EQ(logs.count(log::Level::Info, "Process monitor stop requested"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "Process monitor stopped"), 1u);
    desktop::stop_process_monitor();  // nothing running: nothing logged
    EXPECT_EQ(logs.count(log::Level::Info, "Process monitor stop requested"), 1u);
}

TEST_F(ProcessMonitorTest, AStartWithANewListReplacesTheRunningMonitor) {
    start({"game.exe"});
    await_scan(1);
    LogCapture logs;
    // The old monitor is asleep on the manual clock, so it cannot raise the count between this
    // reset and its replacement.
    scans = 0;
    start({"editor.exe"});
    await_scan(1);
    EXPECT_EQ(logs.count(log::Level::Info, "Process monitor stopped"), 1u);
    run("game.exe");
    next_scan();
    EXPECT_EQ(unloads.load(), 0);  // no longer watched
}

// The shell commands reach the monitor through the services the program
// wires.
TEST_F(ProcessMonitorTest, ShellCommandsStartAndStopTheMonitor) {
    start({"game.exe"});
    await_scan(1);
    EXPECT_EQ(invoke("start_process_monitor", {{"targetProcesses", json::array()}}).value(), nullptr);
    EXPECT_TRUE(desktop::process_monitor_running());

    // Ends the monitor that start() created directly, since the commands and the test act on the
    // same one.
    EXPECT_EQ(invoke("stop_process_monitor").value(), nullptr);
    EXPECT_FALSE(desktop::process_monitor_running());

    // With the real clock: the first scan runs at once, then the monitor sleeps.
    EXPECT_EQ(invoke("start_process_monitor", {{"targetProcesses", {"nothing.exe"}}}).value(), nullptr);
    EXPECT_TRUE(desktop::process_monitor_running());
    EXPECT_EQ(invoke("stop_process_monitor").value(), nullptr);
    EXPECT_FALSE(desktop::process_monitor_running());
}

}  // namespace
}  // namespace brimvale::testing
