#pragma once
// Processes of the machine and figures of this process.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;  // short command name; may be cut by the system (15 bytes on Linux)
    std::optional<std::filesystem::path> exe;  // nothing when not readable (another user's process)
};

// Memory of this process, in bytes.
struct ProcessMemory {
    std::uint64_t resident = 0;       // now in physical memory
    std::uint64_t peak_resident = 0;  // highest resident figure so far
    std::uint64_t virtual_size = 0;
};

class Processes {
public:
    virtual ~Processes() = default;

    // Every process visible to this user, in ascending pid order.
    virtual Result<std::vector<ProcessInfo>> list() = 0;

    // True while `pid` names a running process (an exited process that its
    // parent has not reaped yet counts as gone).
    virtual bool is_alive(std::uint32_t pid) = 0;

    // Executable of a process; nothing for pid 0, a gone process or one that
    // does not let us read it.
    virtual std::optional<std::filesystem::path> exe_path(std::uint32_t pid) = 0;

    virtual std::uint32_t self_pid() = 0;
    virtual Result<std::filesystem::path> current_exe() = 0;
    virtual Result<ProcessMemory> self_memory() = 0;
};

}  // namespace brimvale::platform
