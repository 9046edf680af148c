#pragma once
// Figures of the machine itself: memory, processor, operating system and free
// disk space. Each call reads the system again; nothing is cached.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::platform {

// Physical memory, in bytes.
struct MemoryFacts {
    std::uint64_t total = 0;
    // What programs can still get without swapping (the kernel's estimate).
    std::uint64_t available = 0;
};

struct CpuFacts {
    std::string model;  // empty when the system does not name it
    std::uint32_t logical_count = 0;
};

// Processor time spent since boot, summed over all processors, in the
// system's clock ticks. Two readings give the usage between them.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

// This process: its resident memory and the processor time it has used
// since it started (user and system, in the same clock ticks as CpuTimes).
struct ProcessFacts {
    std::uint64_t resident_bytes = 0;
    std::uint64_t cpu_ticks = 0;
};

struct OsFacts {
    std::string name;            // e.g. "Debian GNU/Linux"; empty when unknown
    std::string version;         // e.g. "12"; empty when unknown
    std::string kernel_version;  // e.g. "6.1.0-18-amd64"; empty when unknown
};

class SystemFacts {
public:
    virtual ~SystemFacts() = default;

    virtual Result<MemoryFacts> memory() = 0;
    virtual Result<CpuFacts> cpu() = 0;
    virtual Result<CpuTimes> cpu_times() = 0;
    virtual Result<ProcessFacts> own_process() = 0;
    // Never fails: parts that cannot be read stay empty.
    virtual OsFacts os() = 0;
    // Bytes an unprivileged user may still write on the file system holding `path`.
    virtual Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) = 0;
    // The desktop's colour scheme: true when it asks programs for light
    // colours, false for dark, nothing when it does not say (or cannot be
    // asked).
    virtual std::optional<bool> prefers_light_colours() = 0;
};

}  // namespace brimvale::platform
