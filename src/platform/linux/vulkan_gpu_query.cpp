/*
 * Lists the graphics adapters by making a short-lived Vulkan 1.0 instance, asking it for its
 * physical devices and turning the properties and memory heaps of each into a GpuAdapter. The
 * order is fixed: the loader's entry point yields vkCreateInstance, and the created instance then
 * yields the functions that enumerate, describe and destroy. A missing loader or driver counts as
 * an empty list, while other failures are returned as errors. The entry point is cached between
 * calls; the instance is made anew for each query and destroyed before the list is returned.
 */
#include "platform/linux/vulkan_gpu_query.hpp"

#include "log/log.hpp"
#include "shared_library.hpp"

// Every Vulkan function is taken through vkGetInstanceProcAddr: the program
// is not linked against the loader.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::diagnostics";

// The default also takes device types that a newer driver may report and this switch does not
// know.
GpuKind kind_of(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return GpuKind::Discrete;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return GpuKind::Integrated;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return GpuKind::Virtual;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return GpuKind::Cpu;
        default: return GpuKind::Other;
    }
}

// The Vulkan loader's file name (its soname).
constexpr auto kVulkanLoader = "libvulkan.so.1";

// The loader's entry point, the loader being opened at the first query
// (thread-safe) and kept for the process: a start that never lists the
// adapters maps neither the loader nor, through it, any driver.
tl::expected<PFN_vkGetInstanceProcAddr, std::string> loader_entry() {
    // The initialiser runs once, so a failure is cached too: a loader installed while the program
    // runs is not noticed before the next start.
    static const tl::expected<PFN_vkGetInstanceProcAddr, std::string> entry =
        []() -> tl::expected<PFN_vkGetInstanceProcAddr, std::string> {
        auto loader = SharedLibrary::open(kVulkanLoader);
        if (!loader) return tl::unexpected(loader.error());
        return loader->function<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    }();
    return entry;
}

// The instance functions the query uses.
struct InstanceFunctions {
    PFN_vkDestroyInstance destroy_instance = nullptr;
    PFN_vkEnumeratePhysicalDevices enumerate_physical_devices = nullptr;
    PFN_vkGetPhysicalDeviceProperties get_physical_device_properties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties get_physical_device_memory_properties = nullptr;
};

// Looked up with the instance, because a null instance resolves just a few global functions. The
// pointers must not be used after that instance is destroyed, and one the loader lacks stays null
// for the caller to check.
InstanceFunctions instance_functions(PFN_vkGetInstanceProcAddr get, VkInstance instance) {
    return {reinterpret_cast<PFN_vkDestroyInstance>(get(instance, "vkDestroyInstance")),
            reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get(instance, "vkEnumeratePhysicalDevices")),
            reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get(instance, "vkGetPhysicalDeviceProperties")),
            reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
                get(instance, "vkGetPhysicalDeviceMemoryProperties"))};
}

}  // namespace

Result<std::vector<GpuAdapter>> VulkanGpuQuery::adapters() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Brimvale";
    // Version 1.0 covers the functions used here; a 1.0 driver may refuse a higher one with
    // VK_ERROR_INCOMPATIBLE_DRIVER, which below would read as no driver.
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    // Without a loader there is no Vulkan driver either.
    const auto get = loader_entry();
    if (!get) {
        log::debug(kLog, "[GPU] no Vulkan loader ({})", get.error());
        return std::vector<GpuAdapter>{};
    }
    // No instance exists yet, and vkCreateInstance is one of the functions that may be looked up
    // with a null one.
    const auto create_instance = reinterpret_cast<PFN_vkCreateInstance>((*get)(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create_instance == nullptr) return fail("vkCreateInstance is missing from " + std::string(kVulkanLoader));
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = create_instance(&info, nullptr, &instance);
    if (created == VK_ERROR_INCOMPATIBLE_DRIVER || created == VK_ERROR_INITIALIZATION_FAILED) {
        log::debug(kLog, "[GPU] no Vulkan driver (vkCreateInstance: {})", static_cast<int>(created));
        return std::vector<GpuAdapter>{};
    }
    if (created != VK_SUCCESS) return fail("vkCreateInstance failed: " + std::to_string(static_cast<int>(created)));
    const InstanceFunctions vk = instance_functions(*get, instance);
    if (vk.destroy_instance == nullptr || vk.enumerate_physical_devices == nullptr ||
        vk.get_physical_device_properties == nullptr || vk.get_physical_device_memory_properties == nullptr) {
        if (vk.destroy_instance != nullptr) vk.destroy_instance(instance, nullptr);
        return fail("the Vulkan loader " + std::string(kVulkanLoader) + " lacks an instance function");
    }

    std::uint32_t count = 0;
    std::vector<VkPhysicalDevice> devices;
    // The first call asks for the number, the second fills the handles. With no devices the second
    // call is skipped and the list ends up empty.
    VkResult listed = vk.enumerate_physical_devices(instance, &count, nullptr);
    if (listed == VK_SUCCESS && count > 0) {
        devices.resize(count);
        listed = vk.enumerate_physical_devices(instance, &count, devices.data());
        // The second call writes back how many handles it filled: room for 3 with 2 returned
        // shrinks the vector to 2, so no null handle is queried below.
        devices.resize(count);
    }
    // VK_INCOMPLETE means more devices turned up between the two calls; those that fitted are
    // kept.
    if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) {
        vk.destroy_instance(instance, nullptr);
        return fail("vkEnumeratePhysicalDevices failed: " + std::to_string(static_cast<int>(listed)));
    }

    std::vector<GpuAdapter> out;
    for (std::uint32_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties props{};
        vk.get_physical_device_properties(devices[i], &props);
        VkPhysicalDeviceMemoryProperties memory{};
        vk.get_physical_device_memory_properties(devices[i], &memory);
        GpuAdapter a;
        a.index = i;
        a.name = props.deviceName;
        a.kind = kind_of(props.deviceType);
        a.vendor_id = props.vendorID;
        a.device_id = props.deviceID;
        // Heaps flagged device-local are added up: 8 GiB flagged, 16 GiB unflagged and 256 MiB
        // flagged give 8448 MiB.
        for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
            if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) a.device_local_bytes += memory.memoryHeaps[h].size;
        }
        // Integrated and CPU devices may flag ordinary system memory as device-local. Their sum
        // stays in device_local_bytes, but their dedicated amount is 0.
        const bool owns_memory = a.kind == GpuKind::Discrete || a.kind == GpuKind::Virtual || a.kind == GpuKind::Other;
        a.dedicated_vram_bytes = owns_memory ? a.device_local_bytes : 0;
        out.push_back(std::move(a));
    }
    vk.destroy_instance(instance, nullptr);
    return out;
}

}  // namespace brimvale::platform::linux
