#pragma once
// Reading /proc: the process table and this process's figures.

#include "platform/processes.hpp"

namespace brimvale::platform::linux {

std::uint32_t proc_self_pid();
Result<std::filesystem::path> proc_current_exe();
// VmRSS, VmHWM and VmSize of /proc/self/status.
Result<ProcessMemory> proc_self_memory();
// Parses the text of a /proc/<pid>/status file.
Result<ProcessMemory> parse_proc_status_memory(std::string_view status_text);
Result<std::vector<ProcessInfo>> proc_list_processes();
bool proc_is_alive(std::uint32_t pid);
std::optional<std::filesystem::path> proc_exe_path(std::uint32_t pid);

class ProcProcesses : public Processes {
public:
    Result<std::vector<ProcessInfo>> list() override { return proc_list_processes(); }
    bool is_alive(std::uint32_t pid) override { return proc_is_alive(pid); }
    std::optional<std::filesystem::path> exe_path(std::uint32_t pid) override { return proc_exe_path(pid); }
    std::uint32_t self_pid() override { return proc_self_pid(); }
    Result<std::filesystem::path> current_exe() override { return proc_current_exe(); }
    Result<ProcessMemory> self_memory() override { return proc_self_memory(); }
};

}  // namespace brimvale::platform::linux
