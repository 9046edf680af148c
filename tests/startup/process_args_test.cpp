/*
 * Pins down the rules for reading and rebuilding the command line around a relaunch, for waiting
 * until the previous instance has gone, for choosing thread counts and for wording errors. The
 * process id makes a round trip: restart_arguments appends it as a --wait-pid pair, and
 * wait_pid_argument must read the same number back. The wait runs against a scripted process table
 * and a callback that adds up the requested pauses, so no real time passes. Two tests touch state
 * that outlives them unless they undo it, namely the thread's processor mask and the
 * just-relaunched flag.
 */
#include "errors/app_error.hpp"
#include "platform/processes.hpp"
#include "runtime/process_args.hpp"
#include "runtime/relaunch.hpp"

#include <gtest/gtest.h>

#include <sched.h>

namespace brimvale {
namespace {

using Args = std::vector<std::string>;

TEST(WaitPidArgument, AcceptsOnlyAnUnsigned32BitNumber) {
    // 4294967295 is the largest 32-bit value; one more must give no value rather than wrap round
    // to 0. A leading plus is accepted, and of two pairs the first wins, so 7 is read and not 8.
    const std::vector<std::pair<Args, std::optional<std::uint32_t>>> cases = {
        {{"brimvale", "--wait-pid", "+42"}, 42},
        {{"brimvale", "--wait-pid", "42"}, 42},
        {{"brimvale", "--wait-pid", "0"}, 0},
        {{"brimvale", "--wait-pid", "4294967295"}, 4294967295u},
        {{"brimvale", "--wait-pid", "4294967296"}, std::nullopt},
        {{"brimvale", "--wait-pid", "-1"}, std::nullopt},
        {{"brimvale", "--wait-pid", "+"}, std::nullopt},
        {{"brimvale", "--wait-pid", "abc"}, std::nullopt},
        {{"brimvale", "--wait-pid", "12a"}, std::nullopt},
        {{"brimvale", "--wait-pid", ""}, std::nullopt},
        {{"brimvale", "--wait-pid"}, std::nullopt},
        {{"brimvale", "--wait-pid", "7", "--wait-pid", "8"}, 7},
        {{"brimvale"}, std::nullopt},
    };
    for (const auto& [args, expected] : cases) {
        // The index is guarded because some rows stop at the flag or before it and have no third
        // element.
        SCOPED_TRACE(args.size() > 2 ? args[2] : "(none)");
        EXPECT_EQ(wait_pid_argument(args), expected);
    }
}

TEST(RestartArguments, KeepTheOwnArgumentsAndWaitForThisInstance) {
    // An empty command line still yields the pair, and a trailing --wait-pid without a number is
    // dropped instead of being paired with what follows.
    const std::vector<std::pair<Args, Args>> cases = {
        {{"brimvale"}, {"--wait-pid", "77"}},
        {{}, {"--wait-pid", "77"}},
        {{"brimvale", "--minimized", "a b"}, {"--minimized", "a b", "--wait-pid", "77"}},
        // An earlier relaunch's pair is replaced, not repeated.
        {{"brimvale", "--wait-pid", "12", "--minimized"}, {"--minimized", "--wait-pid", "77"}},
        {{"brimvale", "--minimized", "--wait-pid"}, {"--minimized", "--wait-pid", "77"}},
    };
    for (const auto& [command_line, expected] : cases) {
        const Args arguments = restart_arguments(command_line, 77);
        EXPECT_EQ(arguments, expected);
        // The new instance reads the pair back.
        Args relaunched{"brimvale"};
        // The result leaves out the program name, so one goes in front. As the first pair wins, a
        // leftover 12 ahead of the new pair would be read here instead of 77.
        relaunched.insert(relaunched.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(wait_pid_argument(relaunched), 77u);
    }
}

TEST(ArgValue, FirstOccurrenceOnly) {
    EXPECT_EQ(arg_value({"x", "--lang", "en", "--lang", "ru"}, "--lang"), "en");
    EXPECT_EQ(arg_value({"x", "--lang"}, "--lang"), std::nullopt);
    // Names must match whole: --lang is no prefix search.
    EXPECT_EQ(arg_value({"x", "--language", "en"}, "--lang"), std::nullopt);
}

TEST(DefaultThreadCount, HalfTheProcessorsClamped) {
    // A count of 0 means unknown and takes the fallback, so 8 halves to 4. Odd counts round up, 7
    // to 4, and the limits apply last: 1 is raised to 2, and 32 gives 16, cut to 8.
    struct Case {
        unsigned min, max, fallback, cpus, expected;
    };
    for (const auto& c : std::vector<Case>{{2, 8, 8, 0, 4},
                                           {2, 8, 8, 1, 2},
                                           {2, 8, 8, 7, 4},
                                           {2, 8, 8, 16, 8},
                                           {2, 8, 8, 32, 8},
                                           {1, 4, 8, 6, 3}}) {
        SCOPED_TRACE(c.cpus);
        EXPECT_EQ(default_thread_count(c.min, c.max, c.fallback, c.cpus), c.expected);
    }
}

// The count follows the processors this thread may run on, not the machine's:
// pinned to one processor, the thread counts come from one, as on a
// one-processor machine.
TEST(DefaultThreadCount, CountsOnlyTheProcessorsTheProcessMayUse) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // Processor 0 may be outside the permitted set, so the first permitted one is searched for.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = usable_processor_count();
    // The minimum is 1 so that the clamp cannot hide a count taken from one processor.
    const unsigned threads = default_thread_count(1, 8, 8);
    // The mask is restored before the results are compared, since later tests on this thread would
    // otherwise stay pinned.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(threads, 1u);
    EXPECT_EQ(usable_processor_count(), static_cast<unsigned>(CPU_COUNT(&all)));
}

// A process table whose one process ends after a given number of checks.
class ScriptedProcesses final : public platform::Processes {
public:
    ScriptedProcesses(std::uint32_t pid, int alive_checks) : pid_(pid), alive_checks_(alive_checks) {}
    platform::Result<std::vector<platform::ProcessInfo>> list() override { return std::vector<platform::ProcessInfo>{}; }
    bool is_alive(std::uint32_t pid) override {
        // With three checks scripted, three calls answer true and the fourth false. A negative
        // count is never decremented.
        if (pid != pid_ || alive_checks_ == 0) return false;
        if (alive_checks_ > 0) --alive_checks_;
        return true;
    }
    std::optional<std::filesystem::path> exe_path(std::uint32_t) override { return std::nullopt; }
    std::uint32_t self_pid() override { return 1; }
    platform::Result<std::filesystem::path> current_exe() override { return platform::fail("n/a"); }
    platform::Result<platform::ProcessMemory> self_memory() override { return platform::fail("n/a"); }

private:
    std::uint32_t pid_;
    int alive_checks_;  // < 0: never ends
};

TEST(WaitForPriorInstance, WaitsAtMostTenSeconds) {
    struct Case {
        const char* what;
        std::uint32_t pid;
        int alive_checks;
        WaitPidOutcome outcome;
        std::chrono::milliseconds waited;
    };
    const std::vector<Case> cases = {
        {"gone already", 42, 0, WaitPidOutcome::NotRunning, std::chrono::milliseconds(0)},
        {"pid zero", 0, -1, WaitPidOutcome::NotRunning, std::chrono::milliseconds(0)},
        {"ends after three polls", 42, 3, WaitPidOutcome::Exited, 3 * kWaitPidPollInterval},
        {"never ends", 42, -1, WaitPidOutcome::TimedOut, kWaitPidTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Checks use up the script, so each case needs its own table.
        ScriptedProcesses processes(42, c.alive_checks);
        std::chrono::milliseconds waited{0};
        EXPECT_EQ(wait_for_prior_instance(c.pid, processes, [&](std::chrono::milliseconds d) { waited += d; }),
                  c.outcome);
        EXPECT_EQ(waited, c.waited);
    }
}

TEST(JustRelaunched, IsReadOnce) {
    // Holds only while nothing earlier in the process has left the flag set.
    EXPECT_FALSE(take_just_relaunched());
    set_just_relaunched();
    EXPECT_TRUE(take_just_relaunched());
    EXPECT_FALSE(take_just_relaunched());
}

TEST(AppErrorText, PrefixPerKind) {
    EXPECT_EQ(AppError::settings("x").display(), "Settings error: x");
    EXPECT_EQ(AppError::command("Missing 'key' parameter").display(), "Command error: Missing 'key' parameter");
    EXPECT_EQ(AppError::download_cancelled().display(), "Download cancelled");
    EXPECT_EQ(AppError(AppErrorKind::InsufficientDiskSpace, "1 GB").display(), "Insufficient disk space: 1 GB");
    EXPECT_EQ(AppError(AppErrorKind::ModelLoading, "x").report_name(), "");
    EXPECT_EQ(AppError(AppErrorKind::AudioDevice, "x").report_name(), "audio_device");
}

}  // namespace
}  // namespace brimvale
