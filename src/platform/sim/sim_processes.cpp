/*
 * Keeps a table of processes that mixes the real running process with made-up ones. The
 * constructor enters the real one, start_process adds to the table, and the two end functions
 * remove from it but pass over the real pid. Questions about the process itself go to the proc
 * reader unless a test has set an answer. lock_ guards the table, the pid counter and those set
 * answers.
 */
#include "platform/sim/sim_processes.hpp"

#include "platform/linux/proc_reader.hpp"

#include <algorithm>

namespace brimvale::platform::sim {

SimProcesses::SimProcesses() {
    ProcessInfo self;
    self.pid = linux::proc_self_pid();
    // When the executable cannot be read, the entry keeps a fixed name and no path.
    auto exe = linux::proc_current_exe();
    if (exe) {
        self.exe = *exe;
        self.name = exe->filename().string();
    } else {
        self.name = "brimvale";
    }
    processes_.push_back(std::move(self));
}

Result<std::vector<ProcessInfo>> SimProcesses::list() {
    std::lock_guard guard(lock_);
    auto out = processes_;
    // The table is in order of insertion with the real process first, so a real pid of 20000 has
    // to move behind a simulated 10000.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

bool SimProcesses::is_alive(std::uint32_t pid) {
    std::lock_guard guard(lock_);
    return std::any_of(processes_.begin(), processes_.end(), [&](const auto& p) { return p.pid == pid; });
}

std::optional<std::filesystem::path> SimProcesses::exe_path(std::uint32_t pid) {
    std::lock_guard guard(lock_);
    for (const auto& p : processes_) {
        // Pid 0 gets no path, even if an entry carries it.
        if (p.pid == pid && pid != 0) return p.exe;
    }
    return std::nullopt;
}

std::uint32_t SimProcesses::self_pid() { return linux::proc_self_pid(); }

Result<std::filesystem::path> SimProcesses::current_exe() {
    {
        std::lock_guard guard(lock_);
        // A set path wins. Otherwise the lock is released before the real one is read.
        if (current_exe_) return *current_exe_;
    }
    return linux::proc_current_exe();
}

Result<ProcessMemory> SimProcesses::self_memory() {
    {
        std::lock_guard guard(lock_);
        if (self_memory_) return *self_memory_;
    }
    return linux::proc_self_memory();
}

std::uint32_t SimProcesses::start_process(std::string name, std::optional<std::filesystem::path> exe) {
    std::lock_guard guard(lock_);
    // The real process is listed under its own pid, which on a busy machine
    // can lie in the simulated range: a simulated program never takes it.
    std::uint32_t pid = next_pid_++;
    // One skip is enough because the counter only moves on: if the real pid is 10000, the first
    // program gets 10001.
    if (pid == linux::proc_self_pid()) pid = next_pid_++;
    processes_.push_back(ProcessInfo{pid, std::move(name), std::move(exe)});
    return pid;
}

bool SimProcesses::end_process(std::uint32_t pid) {
    std::lock_guard guard(lock_);
    if (pid == linux::proc_self_pid()) return false;
    return std::erase_if(processes_, [&](const auto& p) { return p.pid == pid; }) > 0;
}

std::size_t SimProcesses::end_processes_named(std::string_view name) {
    std::lock_guard guard(lock_);
    const std::uint32_t self = linux::proc_self_pid();
    // The pid test keeps the real process listed even when it shares the name.
    return std::erase_if(processes_, [&](const auto& p) { return p.name == name && p.pid != self; });
}

void SimProcesses::set_self_memory(std::optional<ProcessMemory> memory) {
    std::lock_guard guard(lock_);
    self_memory_ = memory;
}

void SimProcesses::set_current_exe(std::optional<std::filesystem::path> exe) {
    std::lock_guard guard(lock_);
    current_exe_ = std::move(exe);
}

}  // namespace brimvale::platform::sim
