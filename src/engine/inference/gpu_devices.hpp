#pragma once
// The graphics adapters of the machine as the recognisers see them, and the
// `gpu_device` setting turned into device indices.
//
// One merged list of `GpuDevice` records is built from the Vulkan loader
// (through the platform's GPU query) and from a second adapter source that
// only Windows has (DXGI, for the DirectML provider); on Linux that source is
// empty, so every record carries a Vulkan index and no DXGI index. The list is
// cached for 30 s. ggml reads its device choice once per
// process from GGML_VK_VISIBLE_DEVICES, so `apply_gpu_environment` sets it
// before anything loads ggml.
// Log target `brimvale_lib::engine::gpu_devices`.

#include "platform/gpu_query.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::inference {

// How long an enumerated list is reused: whole seconds elapsed below 30.
inline constexpr std::chrono::seconds kGpuListMaxAge{30};

struct GpuDevice {
    std::string id;  // "vvvv:dddd", lower-case hex vendor and device id; the value stored in gpu_device
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    bool is_discrete = false;
    std::optional<std::uint32_t> vulkan_index;
    std::optional<std::uint32_t> dxgi_index;
    std::uint64_t vram_dedicated_mb = 0;
    std::uint64_t vram_shared_mb = 0;

    bool operator==(const GpuDevice&) const = default;
};

// Serialised keys: id, name, vendorId, deviceId, isDiscrete, vulkanIndex,
// dxgiIndex (null when absent), vramDedicatedMb, vramSharedMb.
nlohmann::json gpu_device_json(const GpuDevice& device);

// "10de:2684".
std::string gpu_device_id(std::uint32_t vendor_id, std::uint32_t device_id);

// One adapter of the second source (DXGI's adapter enumeration).
struct SecondaryAdapter {
    std::uint32_t index = 0;
    std::string description;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint64_t dedicated_bytes = 0;
    std::uint64_t shared_bytes = 0;
    bool software = false;
};

// The merge and ordering, without caching or logging. Vulkan devices with the
// same vendor and device id collapse into one record (the later one wins);
// second-source adapters are matched to them by that pair or added; software
// adapters of the second source are skipped. Ordered discrete first, then by
// dedicated + shared MiB, larger first, then by id ascending (stable).
std::vector<GpuDevice> build_gpu_list(const std::vector<platform::GpuAdapter>& vulkan,
                                      const std::vector<SecondaryAdapter>& secondary);

// The Vulkan adapters ggml's Vulkan backend runs on. With a
// GGML_VK_VISIBLE_DEVICES value the user set (`user_visible`), the adapters it
// names, whatever their kind, and none when it names an index that does not
// exist (ggml then refuses the whole value). Otherwise every adapter except
// software renderers on the CPU, which ggml leaves out unless named.
std::vector<platform::GpuAdapter> adapters_ggml_uses(const std::vector<platform::GpuAdapter>& adapters,
                                                     const std::optional<std::string>& user_visible);

// The Vulkan loader indices of a GGML_VK_VISIBLE_DEVICES value, in order, read
// as ggml reads them: numbers separated by "," or white space, up to the first
// thing that is not one.
std::vector<std::uint32_t> parse_visible_devices(std::string_view value);

// ggml's number for the device at Vulkan loader index `vulkan_index` (what
// whisper.cpp's `gpu_device` means): its position in GGML_VK_VISIBLE_DEVICES,
// or, when the variable is unset, its position among the Vulkan indices of
// `list` in ascending order (ggml's own order). Nothing when ggml does not
// see the device.
std::optional<std::int32_t> ggml_vulkan_device(std::uint32_t vulkan_index, const std::optional<std::string>& visible,
                                               const std::vector<GpuDevice>& list);
// The same for this process's environment (applied first) and GPU list.
std::optional<std::int32_t> ggml_vulkan_device(std::uint32_t vulkan_index);

// The cached list, rebuilt when it is 30 s old or missing. Blocks while it
// enumerates: never call it on the UI thread.
std::vector<GpuDevice> enumerate_gpus();
void invalidate_gpu_cache();

struct GpuSelection {
    std::optional<std::string> device_name;  // absent when the list is empty
    std::optional<std::uint32_t> device_index;
    bool fell_back = false;  // gpu_device named an id that is not listed
};

// Empty or "auto": the first device. An id: that device; an id not listed
// logs a warning and falls back to the first device.
GpuSelection select_gpu(const std::vector<GpuDevice>& list, const std::string& gpu_device, bool vulkan);
GpuSelection select_gpu_for_vulkan(const std::string& gpu_device);
GpuSelection select_gpu_for_directml(const std::string& gpu_device);
bool has_vulkan_gpu();

// Sets a variable of the process environment (the one environment the linked
// native libraries read on Linux).
void set_process_env(const std::string& name, const std::string& value);

// What apply_gpu_environment puts into GGML_VK_VISIBLE_DEVICES for this list
// and gpu_device value: one index and pinned when the chosen device has a
// Vulkan index and more than one device has one; otherwise every Vulkan index
// joined by "," in list order, not pinned (empty when there is none).
struct VisibleDevicesChoice {
    std::string value;
    bool pinned = false;
};
VisibleDevicesChoice choose_visible_devices(const std::vector<GpuDevice>& list, const std::string& gpu_device);

// Whether a GGML_VK_VISIBLE_DEVICES value set by the user pins one device:
// valid UTF-8, no ",", and after trimming white space an optional "+" and
// decimal digits fitting 32 bits.
bool user_value_pins_one_device(std::string_view value);

// Runs once early in start-up, before the shell and before logging: sets
// VK_LOADER_LAYERS_DISABLE (when unset). A GGML_VK_VISIBLE_DEVICES found set is
// the user's: it decides the pinned flag (g_vulkan_device_pinned) here and which adapters the list
// holds from then on. Otherwise notes gpu_device from the settings cache (which
// must be loaded) for apply_gpu_environment. Enumerates nothing: the Vulkan
// loader and its drivers stay out of the process until a GPU is first needed.
// Its notices go to the standard error stream.
void prepare_gpu_environment();

// The rest of the preparation, once per process and only after
// prepare_gpu_environment found GGML_VK_VISIBLE_DEVICES unset: enumerates the
// GPUs and sets GGML_VK_VISIBLE_DEVICES and the pinned flag from the
// gpu_device noted at start-up, as they would have been set then. Runs before
// ggml loads its backends and before anything reads the pin or ggml's device
// numbers; later calls do nothing. Blocking (it enumerates): never on the UI
// thread.
void apply_gpu_environment();

// The pinned Vulkan index: GGML_VK_VISIBLE_DEVICES as an optional "+" and
// decimal digits fitting 32 bits, when this process pinned the device. Applies
// the environment first.
std::optional<std::uint32_t> pinned_vulkan_device();

enum class GpuIndexKind { Vulkan, Dxgi, None };
GpuIndexKind gpu_index_kind(const std::string& service);

enum class GpuChangeEffect { Unchanged, ReloadModel, RestartRequired };
// Runs on the blocking pool (it enumerates).
GpuChangeEffect gpu_change_effect(const std::string& previous, const std::string& current,
                                  const std::string& service);

// Engine command `list_gpus`: a fresh list and the configured device
// {gpus, configured, configured_present, pinned_vulkan_index, gpu_restart_pending}.
nlohmann::json list_gpus();

// Tests only: the clock of the cache, and a reset of the cache, of
// the pinned flag and of what prepare_gpu_environment noted. Also counts
// enumerations.
void set_gpu_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> now);
void reset_gpu_state_for_testing();
std::uint64_t gpu_enumeration_count();

}  // namespace brimvale::engine::inference
