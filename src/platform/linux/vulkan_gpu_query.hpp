#pragma once
// Graphics adapters through the Vulkan loader: one adapter per physical
// device, in the loader's order (the device index the Vulkan back end of the
// recogniser uses). Without a Vulkan driver the list is empty, and so it is
// without the loader: the loader is opened at the first query, not at start.

#include "platform/gpu_query.hpp"

namespace brimvale::platform::linux {

class VulkanGpuQuery : public GpuQuery {
public:
    Result<std::vector<GpuAdapter>> adapters() override;
};

}  // namespace brimvale::platform::linux
