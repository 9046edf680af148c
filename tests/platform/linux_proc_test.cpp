// The process table from /proc.

#include "platform/linux/proc_reader.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace brimvale::platform::linux {
namespace {

TEST(ProcProcesses, ListsThisProcessWithItsExecutable) {
    ProcProcesses procs;
    auto list = procs.list();
    ASSERT_TRUE(list) << list.error();
    const auto self = procs.self_pid();
    auto it = std::find_if(list->begin(), list->end(), [&](const ProcessInfo& p) { return p.pid == self; });
    ASSERT_NE(it, list->end());
    auto exe = procs.current_exe();
    ASSERT_TRUE(exe);
    // The listing, exe_path() and current_exe() must agree on one spelling of the path, so that
    // callers can compare them directly.
    EXPECT_EQ(it->exe, *exe);
    EXPECT_EQ(procs.exe_path(self), *exe);
    EXPECT_FALSE(it->name.empty());
    // Callers get the list in ascending pid order.
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    // Pid 0 has no entry in /proc, so there is no path to give.
    EXPECT_EQ(procs.exe_path(0), std::nullopt);
}

TEST(ProcProcesses, ExitedChildIsNotAliveBeforeOrAfterItIsReaped) {
    ProcProcesses procs;
    // Holds the child back: it blocks in read() until the parent writes a byte, so the first
    // is_alive() check cannot race with its exit.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    if (child == 0) {
        char c;
        [[maybe_unused]] auto n = ::read(ready[0], &c, 1);  // wait for the parent's go
        ::_exit(0);
    }
    ::close(ready[0]);
    EXPECT_TRUE(procs.is_alive(static_cast<std::uint32_t>(child)));
    [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    ::close(ready[1]);
    // Exited but not reaped: a zombie counts as gone.
    siginfo_t info{};
    // Blocks until the child has exited, while WNOWAIT leaves it unreaped. Its /proc entry
    // therefore still exists, and is_alive() must look at the state, not just at the entry's
    // presence.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(procs.is_alive(static_cast<std::uint32_t>(child)));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(procs.is_alive(static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(procs.is_alive(0));
}

TEST(ProcProcesses, SelfMemoryComesFromStatus) {
    auto memory = ProcProcesses().self_memory();
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_GT(memory->resident, 0u);
    EXPECT_GE(memory->peak_resident, memory->resident);
    EXPECT_GE(memory->virtual_size, memory->resident);

    const auto parsed = parse_proc_status_memory(
        "Name:\tbrimvale\nVmPeak:\t  900 kB\nVmSize:\t  800 kB\nVmHWM:\t  300 kB\nVmRSS:\t  200 kB\n");
    ASSERT_TRUE(parsed);
    // The kB figures become bytes: 200 kB gives 204800. The virtual size comes from VmSize (800),
    // not from VmPeak (900).
    EXPECT_EQ(parsed->resident, 200u * 1024);
    EXPECT_EQ(parsed->peak_resident, 300u * 1024);
    EXPECT_EQ(parsed->virtual_size, 800u * 1024);
    // A kernel thread's status has no memory lines.
    EXPECT_FALSE(parse_proc_status_memory("Name:\tkthreadd\nState:\tS (sleeping)\n"));
}

}  // namespace
}  // namespace brimvale::platform::linux
