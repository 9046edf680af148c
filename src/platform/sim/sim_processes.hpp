#pragma once
// Simulated process table. This process itself is always listed and alive;
// its pid and executable are the real ones.

#include "platform/processes.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brimvale::platform::sim {

class SimProcesses : public Processes {
public:
    SimProcesses();

    Result<std::vector<ProcessInfo>> list() override;
    bool is_alive(std::uint32_t pid) override;
    std::optional<std::filesystem::path> exe_path(std::uint32_t pid) override;
    std::uint32_t self_pid() override;
    Result<std::filesystem::path> current_exe() override;
    // The figures set with set_self_memory, else the real ones.
    Result<ProcessMemory> self_memory() override;

    // Starts a simulated program; answers its pid (from 10000 on).
    std::uint32_t start_process(std::string name, std::optional<std::filesystem::path> exe);
    // Ends every simulated process with this pid; false when there was none.
    bool end_process(std::uint32_t pid);
    // Ends every simulated process with this name; answers how many ended.
    std::size_t end_processes_named(std::string_view name);
    void set_self_memory(std::optional<ProcessMemory> memory);
    // current_exe answers `exe` from now on (nothing: the real one again).
    void set_current_exe(std::optional<std::filesystem::path> exe);

private:
    std::mutex lock_;
    std::vector<ProcessInfo> processes_;
    std::uint32_t next_pid_ = 10000;
    std::optional<ProcessMemory> self_memory_;
    std::optional<std::filesystem::path> current_exe_;
};

}  // namespace brimvale::platform::sim
