#pragma once
// The machine's main graphics adapter as the diagnostics figures and the
// error reports give it:
// the largest device that is not a software renderer, by device-local memory.
// Log target `brimvale_lib::platform::linux::diagnostics`.

#include "platform/gpu_query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::inference {

struct GpuInfo {
    std::string name;
    std::uint64_t vram_total_mb = 0;
    // This process's use of the adapter's memory; 0 when it cannot be read.
    std::uint64_t vram_used_mb = 0;

    bool operator==(const GpuInfo&) const = default;
};

// The choice over an adapter list: software renderers on the CPU are
// skipped; an adapter replaces the kept one only with strictly more
// device-local memory, so among equals the first listed wins.
std::optional<GpuInfo> choose_gpu_info(const std::vector<platform::GpuAdapter>& adapters);

// The same over the platform's adapter query, asked afresh on every call;
// nothing when the query fails or lists no hardware adapter.
std::optional<GpuInfo> query_gpu_info();

}  // namespace brimvale::engine::inference
