/*
 * Drives the hang watchdog step by step on a fake clock, so that hangs of many seconds are tested
 * without waiting. A test scripts ping answers in FakeSurroundings, hands its ops() to a watchdog,
 * runs the steps and then compares log lines, dumps and exits. A missed ping counts as one 2 s
 * interval, and that count, not the time on the clock, is held against the threshold. The UI
 * thread marker belongs to the whole program rather than to one watchdog, so a test that sets it
 * also has to clear it.
 */
#include "desktop/hang_watchdog.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using desktop::WatchdogMode;
using Clock = std::chrono::steady_clock;

constexpr auto kTarget = "brimvale_lib::platform::windows::hang_watchdog";

// The watchdog's surroundings: a clock that moves only when the watchdog
// sleeps, scripted ping answers, a logs folder and a dump writer that works
// or fails, and counters for the two exits.
struct FakeSurroundings {
    Clock::time_point now{};
    std::deque<bool> answers;  // true: the ping ran in time
    std::optional<std::filesystem::path> logs_dir = std::filesystem::path("/logs");
    // A text here makes the dump writer fail with it; the attempt is still entered in dumps,
    // because the path is pushed before the error is looked at.
    std::optional<std::string> dump_error;
    std::vector<std::filesystem::path> dumps;
    // Atomic because the orderly exit is called from a thread of its own while the test thread
    // reads the count.
    std::atomic<int> orderly_exits{0};
    int forced_exits = 0;
    std::vector<std::chrono::milliseconds> sleeps;

    // The callbacks hold a pointer to this object, so it must stay in place and outlive the
    // watchdog. The tests declare it first, which makes the watchdog go away before it.
    desktop::HangWatchdogOps ops() {
        desktop::HangWatchdogOps o;
        o.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        o.now = [this] { return now; };
        o.ping = [this] {
            EXPECT_FALSE(answers.empty()) << "the watchdog pinged more often than scripted";
            // front() on an empty deque is undefined, so an unscripted ping fails the test and
            // then counts as answered.
            if (answers.empty()) return true;
            const bool answered = answers.front();
            answers.pop_front();
            // A ping that times out takes its whole time-out.
            if (!answered) now += desktop::kHangPingTimeout;
            return answered;
        };
        o.logs_dir = [this] { return logs_dir; };
        o.local_stamp = [] { return std::string("20260105-093000"); };
        o.write_dump = [this](const std::filesystem::path& file) -> platform::Result<void> {
            dumps.push_back(file);
            if (dump_error) return platform::fail(*dump_error);
            return {};
        };
        o.flush_log = [] {};
        o.exit_now = [this] { ++orderly_exits; };
        o.hard_terminate = [this] { ++forced_exits; };
        return o;
    }
};

// Debug lines are dropped: the tests pin the exact order of the remaining lines, and the watchdog
// may log more at Debug without failing them.
std::vector<std::string> watchdog_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.target == kTarget && r.level != log::Level::Debug) out.push_back(r.message);
    }
    return out;
}

// Runs steps until one answers false (recovery) or the answers run out.
int run_steps(desktop::HangWatchdog& watchdog, FakeSurroundings& fake) {
    int steps = 0;
    while (!fake.answers.empty()) {
        ++steps;
        if (!watchdog.step()) break;
    }
    return steps;
}

// The count moves in 2 s intervals, so a 5 s threshold is first passed at the third missed ping, 6
// s, and the 8 s one is met exactly at the fourth.
const std::string kUnresponsive6 =
    "[HangWatchdog] UI thread unresponsive for 6s — capturing minidump, then auto-recovering (app is deadlocked)";
const std::string kUnresponsive8 =
    "[HangWatchdog] UI thread unresponsive for 8s — capturing minidump, then auto-recovering (app is deadlocked)";

// A value is taken if it is a whole number of at least 2, with one leading plus allowed; the other
// cases fall back to 8 s. A valid 8 equals the default and stays in normal mode, while 2, 5 and
// 30, shorter or longer, select the diagnostic mode.
TEST(HangWatchdog, DumpSecondsVariableChoosesModeAndThreshold) {
    struct Case {
        std::optional<std::string_view> value;
        std::chrono::seconds threshold;
        WatchdogMode mode;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 8s, WatchdogMode::Normal},
        {"", 8s, WatchdogMode::Normal},
        {"x", 8s, WatchdogMode::Normal},
        {"-3", 8s, WatchdogMode::Normal},
        {"0", 8s, WatchdogMode::Normal},
        {"1", 8s, WatchdogMode::Normal},
        {" 5", 8s, WatchdogMode::Normal},
        {"5 ", 8s, WatchdogMode::Normal},
        {"++5", 8s, WatchdogMode::Normal},
        {"99999999999999999999", 8s, WatchdogMode::Normal},  // beyond 64 bits
        {"8", 8s, WatchdogMode::Normal},
        {"+8", 8s, WatchdogMode::Normal},
        {"2", 2s, WatchdogMode::Diagnostic},
        {"+5", 5s, WatchdogMode::Diagnostic},
        {"30", 30s, WatchdogMode::Diagnostic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : std::string("unset"));
        const auto config = desktop::watchdog_config(c.value);
        EXPECT_EQ(config.threshold, c.threshold);
        EXPECT_EQ(config.mode, c.mode);
    }
}

TEST(HangWatchdog, StartLineSaysTheModeAndAnAnsweringThreadLogsNothingMore) {
    {
        LogCapture logs;
        FakeSurroundings fake;
        fake.answers = {true, true, true, true, true, true};
        desktop::HangWatchdog watchdog(desktop::watchdog_config(std::nullopt), fake.ops());
        watchdog.announce();
        EXPECT_EQ(run_steps(watchdog, fake), 6);
        EXPECT_EQ(watchdog_lines(logs),
                  std::vector<std::string>{
                      "[HangWatchdog] started — pings UI thread every 2s; dumps after 8s unresponsive"});
        EXPECT_EQ(logs.count(log::Level::Info,
                             "[HangWatchdog] started — pings UI thread every 2s; dumps after 8s unresponsive"),
                  1u);
        // Every cycle sleeps the interval before its ping.
        EXPECT_EQ(fake.sleeps, std::vector<std::chrono::milliseconds>(6, desktop::kHangPingInterval));
    }
    {
        LogCapture logs;
        FakeSurroundings fake;
        // No answers are scripted since no step is run: the start line comes from announce()
        // alone.
        desktop::HangWatchdog watchdog(desktop::watchdog_config("+5"), fake.ops());
        watchdog.announce();
        EXPECT_EQ(logs.count(log::Level::Warn,
                             "[HangWatchdog] started — pings UI thread every 2s; dumps after 5s unresponsive "
                             "(BV_HANG_DUMP_SECS diagnostic mode: dump only, no auto-recovery)"),
                  1u);
    }
}

TEST(HangWatchdog, ThreeMissedPingsThenAnAnswerOnlyLogTheRecovery) {
    LogCapture logs;
    FakeSurroundings fake;
    // Three misses count 3 x 2 s = 6 s, short of 8 s, although the fake clock has moved 9 s by
    // then. The first answer closes the episode with one line and the second adds none.
    fake.answers = {false, false, false, true, true};
    desktop::HangWatchdog watchdog(desktop::watchdog_config(std::nullopt), fake.ops());
    EXPECT_EQ(run_steps(watchdog, fake), 5);
    EXPECT_EQ(watchdog_lines(logs), std::vector<std::string>{"[HangWatchdog] UI thread responsive again after 6s"});
    EXPECT_TRUE(fake.dumps.empty());
    EXPECT_EQ(fake.forced_exits, 0);
}

TEST(HangWatchdog, DiagnosticModeDumpsOncePerEpisodeAndStaysAlive) {
    LogCapture logs;
    FakeSurroundings fake;
    // Third missed ping: 6 s counted, past the 5 s threshold. Two more missed
    // pings take no second dump; the answer ends the episode; the next
    // episode dumps again.
    fake.answers = {false, false, false, false, false, true, false, false, false, true};
    desktop::HangWatchdog watchdog(desktop::watchdog_config("+5"), fake.ops());
    // All ten answers are used up: in diagnostic mode a step goes on answering true after a dump.
    EXPECT_EQ(run_steps(watchdog, fake), 10);
    const std::string written = "[HangWatchdog] minidump written: " +
                                (std::filesystem::path("/logs") / "hang-dump-20260105-093000.dmp").string();
    // The first episode has five misses, 5 x 2 s = 10 s, but its dump was taken at 6 s; the second
    // has three. The fixed stamp gives both dumps the same path, so one expected string serves
    // twice.
    EXPECT_EQ(watchdog_lines(logs), (std::vector<std::string>{
                                        kUnresponsive6,
                                        written,
                                        "[HangWatchdog] UI thread responsive again after 10s",
                                        kUnresponsive6,
                                        written,
                                        "[HangWatchdog] UI thread responsive again after 6s",
                                    }));
    EXPECT_EQ(fake.dumps.size(), 2u);
    EXPECT_EQ(fake.forced_exits, 0);
    EXPECT_EQ(fake.orderly_exits.load(), 0);
}

TEST(HangWatchdog, NormalModeNamesTheWedgedCommandDumpsAndEndsTheProcess) {
    LogCapture logs;
    FakeSurroundings fake;
    // The last answer is never taken: the step with the fourth miss returns false, so run_steps
    // stops with it still queued.
    fake.answers = {false, false, false, false, true};
    // The mark is set at the fake clock's start. The running time is read from that clock, unlike
    // the 8 s count: four cycles of a 2 s sleep and a 1 s time-out make 12 s.
    desktop::mark_ui_thread_busy("get_autostart", fake.now);
    desktop::HangWatchdog watchdog(desktop::watchdog_config(std::nullopt), fake.ops());
    // The fourth missed ping reaches 8 s and the recovery ends the loop.
    EXPECT_EQ(run_steps(watchdog, fake), 4);
    const auto lines = watchdog_lines(logs);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kUnresponsive8);
    // Four sleeps of 2 s and three time-outs of 1 s have passed since the mark.
    EXPECT_EQ(lines[1], "[HangWatchdog] main thread was executing 'get_autostart' (running 12s) when it wedged");
    EXPECT_EQ(lines[2], "[HangWatchdog] minidump written: " +
                            (std::filesystem::path("/logs") / "hang-dump-20260105-093000.dmp").string());
    EXPECT_EQ(lines[3], "[HangWatchdog] auto-recovering — terminating the hung process");
    // The orderly exit runs on its own thread; the forced one follows the grace.
    EXPECT_TRUE(test::eventually([&] { return fake.orderly_exits.load() == 1; }));
    EXPECT_EQ(fake.forced_exits, 1);
    EXPECT_EQ(fake.sleeps.back(), std::chrono::milliseconds(desktop::kRecoveryGrace));
    // The marker stays for the command that never finished.
    ASSERT_TRUE(desktop::ui_thread_marker().has_value());
    EXPECT_EQ(desktop::ui_thread_marker()->name, "get_autostart");
    // Clears the marker for the tests after this one; left set, it would add the line about the
    // wedged command to their logs.
    desktop::mark_ui_thread_idle(fake.now);
}

// Both causes end in the same line, and the error text is not part of it. Without a folder the
// dump writer is never called, whereas a refusal comes after one attempt; the dump count tells
// them apart.
TEST(HangWatchdog, AFailedDumpIsOneLineAndTheRecoveryStillFollows) {
    struct Case {
        const char* name;
        bool logs_known;
        std::optional<std::string> error;
    };
    for (const Case& c : {Case{"no logs folder yet", false, std::nullopt}, Case{"gdb refused", true, "attach refused"}}) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        FakeSurroundings fake;
        if (!c.logs_known) fake.logs_dir.reset();
        fake.dump_error = c.error;
        fake.answers = {false, false, false, false};
        desktop::HangWatchdog watchdog(desktop::watchdog_config(std::nullopt), fake.ops());
        EXPECT_EQ(run_steps(watchdog, fake), 4);
        EXPECT_EQ(watchdog_lines(logs), (std::vector<std::string>{
                                            kUnresponsive8,
                                            "[HangWatchdog] minidump capture FAILED",
                                            "[HangWatchdog] auto-recovering — terminating the hung process",
                                        }));
        EXPECT_EQ(fake.forced_exits, 1);
        EXPECT_EQ(fake.dumps.size(), c.logs_known ? 1u : 0u);
        EXPECT_TRUE(test::eventually([&] { return fake.orderly_exits.load() == 1; }));
    }
}

// The times are passed in, so no real waiting is needed. The limit is inclusive: 1400 ms stays
// silent and exactly 1500 ms warns.
TEST(HangWatchdog, NearMissWarningFromOneAndAHalfSeconds) {
    const std::string near_miss =
        "[MainThread] 'set_autostart' held the UI thread for 1.5s (near-miss — under the hang-watchdog threshold, so "
        "no dump was taken)";
    LogCapture logs;
    const Clock::time_point start{};
    desktop::mark_ui_thread_idle(start);  // no marker: nothing
    desktop::mark_ui_thread_busy("get_autostart", start);
    desktop::mark_ui_thread_idle(start + 1400ms);
    EXPECT_FALSE(desktop::ui_thread_marker().has_value());
    desktop::mark_ui_thread_busy("set_autostart", start);
    desktop::mark_ui_thread_idle(start + 1500ms);
    // One record in all proves that the idle call without a marker and the 1400 ms command logged
    // nothing.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "brimvale_lib::hang_watchdog");
    EXPECT_EQ(logs.count(log::Level::Warn, near_miss), 1u);
}

// Under a second the unit is ms; from there on it is seconds with up to three decimals and
// trailing zeros cut, so 12040 ms becomes 12.04s, not 12.040s.
TEST(HangWatchdog, DurationsAreWrittenCompactly) {
    EXPECT_EQ(desktop::compact_duration(2s), "2s");
    EXPECT_EQ(desktop::compact_duration(9500ms), "9.5s");
    EXPECT_EQ(desktop::compact_duration(1523ms), "1.523s");
    EXPECT_EQ(desktop::compact_duration(250ms), "250ms");
    EXPECT_EQ(desktop::compact_duration(12s + 40ms), "12.04s");
}

}  // namespace
}  // namespace brimvale::testing
