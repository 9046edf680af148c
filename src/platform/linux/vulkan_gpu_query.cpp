#include "platform/linux/vulkan_gpu_query.hpp"

#include "log.hpp"

#include <vulkan/vulkan.h>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::diagnostics";

GpuKind kind_of(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return GpuKind::Discrete;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return GpuKind::Integrated;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return GpuKind::Virtual;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return GpuKind::Cpu;
        default: return GpuKind::Other;
    }
}

}  // namespace

Result<std::vector<GpuAdapter>> VulkanGpuQuery::adapters() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Brimvale";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = vkCreateInstance(&info, nullptr, &instance);
    if (created == VK_ERROR_INCOMPATIBLE_DRIVER || created == VK_ERROR_INITIALIZATION_FAILED) {
        log::debug(kLog, "[GPU] no Vulkan driver (vkCreateInstance: {})", static_cast<int>(created));
        return std::vector<GpuAdapter>{};
    }
    if (created != VK_SUCCESS) return fail("vkCreateInstance failed: " + std::to_string(static_cast<int>(created)));

    std::uint32_t count = 0;
    std::vector<VkPhysicalDevice> devices;
    VkResult listed = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (listed == VK_SUCCESS && count > 0) {
        devices.resize(count);
        listed = vkEnumeratePhysicalDevices(instance, &count, devices.data());
        devices.resize(count);
    }
    if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) {
        vkDestroyInstance(instance, nullptr);
        return fail("vkEnumeratePhysicalDevices failed: " + std::to_string(static_cast<int>(listed)));
    }

    std::vector<GpuAdapter> out;
    for (std::uint32_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(devices[i], &props);
        VkPhysicalDeviceMemoryProperties memory{};
        vkGetPhysicalDeviceMemoryProperties(devices[i], &memory);
        GpuAdapter a;
        a.index = i;
        a.name = props.deviceName;
        a.kind = kind_of(props.deviceType);
        a.vendor_id = props.vendorID;
        a.device_id = props.deviceID;
        for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
            if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) a.device_local_bytes += memory.memoryHeaps[h].size;
        }
        const bool owns_memory = a.kind == GpuKind::Discrete || a.kind == GpuKind::Virtual || a.kind == GpuKind::Other;
        a.dedicated_vram_bytes = owns_memory ? a.device_local_bytes : 0;
        out.push_back(std::move(a));
    }
    vkDestroyInstance(instance, nullptr);
    return out;
}

}  // namespace brimvale::platform::linux
