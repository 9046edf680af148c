/*
 * Picks the non-software adapter with the most device-local memory and reports its name with total
 * and used memory in MiB.
 */
#include "engine/inference/gpu_info.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"

namespace brimvale::engine::inference {
namespace {

constexpr auto kGpuInfoLog = "brimvale_lib::platform::linux::diagnostics";
constexpr unsigned kBytesToMbShift = 20;

}  // namespace

std::optional<GpuInfo> choose_gpu_info(const std::vector<platform::GpuAdapter>& adapters) {
    const platform::GpuAdapter* kept = nullptr;
    for (const auto& adapter : adapters) {
        if (adapter.is_software()) continue;
        // The strict comparison keeps the earlier adapter on a tie.
        if (kept == nullptr || adapter.device_local_bytes > kept->device_local_bytes) kept = &adapter;
    }
    if (kept == nullptr) return std::nullopt;
    // Unknown usage is reported as 0, so 0 does not prove the memory is idle.
    return GpuInfo{kept->name, kept->device_local_bytes >> kBytesToMbShift,
                   kept->used_bytes.value_or(0) >> kBytesToMbShift};
}

// A failed query and a machine without a hardware adapter both return nothing; only the failure is
// logged.
std::optional<GpuInfo> query_gpu_info() {
    auto adapters = platform::current_platform().gpu->adapters();
    if (!adapters) {
        log::debug(kGpuInfoLog, "[GPU] adapter query failed: {}", adapters.error());
        return std::nullopt;
    }
    return choose_gpu_info(*adapters);
}

}  // namespace brimvale::engine::inference
