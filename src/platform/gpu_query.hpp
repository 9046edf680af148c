#pragma once
// Graphics adapters of the machine and their memory.

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

enum class GpuKind { Discrete, Integrated, Virtual, Cpu, Other };

struct GpuAdapter {
    std::uint32_t index = 0;  // position in the enumeration (Vulkan device index on Linux)
    std::string name;
    GpuKind kind = GpuKind::Other;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    // Video memory that belongs to the adapter alone, in bytes: the
    // device-local heaps of a discrete or virtual adapter; 0 for an integrated
    // adapter (it borrows system memory) and for a CPU device.
    std::uint64_t dedicated_vram_bytes = 0;
    // All device-local heaps, whatever the kind.
    std::uint64_t device_local_bytes = 0;
    // This process's use of the adapter's memory; nothing when not readable.
    std::optional<std::uint64_t> used_bytes;

    // A device that renders on the CPU (a software rasteriser).
    bool is_software() const { return kind == GpuKind::Cpu; }
};

class GpuQuery {
public:
    virtual ~GpuQuery() = default;
    // Every adapter, in enumeration order; empty when there is none. Nothing
    // is cached: each call asks the system again.
    virtual Result<std::vector<GpuAdapter>> adapters() = 0;
};

}  // namespace brimvale::platform
