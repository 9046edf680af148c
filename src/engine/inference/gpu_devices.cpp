/*
 * Merges graphics adapters into one sorted list and resolves the gpu_device setting against it,
 * giving a device index, an environment value for ggml or a verdict on what a settings change
 * needs. Adapters flow through adapters_ggml_uses and build_gpu_list into a cache that
 * enumerate_gpus serves under a lock. At start-up prepare_gpu_environment only notes the setting;
 * apply_gpu_environment consumes that note once, later, and writes the variable ggml reads.
 * Functions that need the pin or ggml's numbering call apply_gpu_environment first, so their
 * callers need no order of their own. The cache, the note and two atomic flags are shared by the
 * whole process.
 */
#include "engine/inference/gpu_devices.hpp"

#include "service/service.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brimvale::engine::inference {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::gpu_devices";
constexpr auto kDispatchTarget = "brimvale_lib::engine::dispatch";
constexpr auto kVisibleDevicesVar = "GGML_VK_VISIBLE_DEVICES";
constexpr auto kLayersDisableVar = "VK_LOADER_LAYERS_DISABLE";
// Carries the GGML_VK_VISIBLE_DEVICES value this program chose itself into the
// copy a restart starts, which inherits the environment: that copy must choose
// again from the current gpu_device rather than take the old choice for the
// user's (a GPU change that needs a restart would otherwise never take).
constexpr auto kVisibleChosenHereVar = "BRIMVALE_GPU_VISIBLE_DEVICES_CHOSEN";
constexpr auto kLayersDisableValue = "~implicit~";
constexpr auto kAuto = "auto";
constexpr int kBytesToMib = 20;  // MiB = bytes >> 20, rounded down

using Clock = std::chrono::steady_clock;

// Process-wide cache state. The lock covers the clock as well as the list, because tests may
// replace the clock while other threads ask for the list.
struct GpuCache {
    std::shared_mutex lock;  // guards the cached list
    // The list with the time it was stored; empty means the next enumerate_gpus call must build
    // one.
    std::optional<std::pair<std::vector<GpuDevice>, Clock::time_point>> list;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Atomic because gpu_enumeration_count reads it without taking the lock.
    std::atomic<std::uint64_t> enumerations{0};
};

GpuCache& cache() {
    static GpuCache instance;
    return instance;
}

// Also set by prepare_gpu_environment when the user's own value names exactly one device.
std::atomic<bool> g_vulkan_device_pinned{false};  // apply_gpu_environment pinned the device
// GGML_VK_VISIBLE_DEVICES was written by apply_gpu_environment, not by the user.
std::atomic<bool> g_visible_set_here{false};

// What prepare_gpu_environment left for apply_gpu_environment: the gpu_device
// value of the start-up, until the environment is applied.
struct PendingEnvironment {
    std::mutex lock;
    // Doubles as the once-only marker: apply_gpu_environment empties it before doing its work, and
    // a variable set by the user leaves it empty from the start.
    std::optional<std::string> gpu_device;
};

PendingEnvironment& pending_environment() {
    static PendingEnvironment instance;
    return instance;
}

// The cast drops fractions of a second, so a list aged 29.9 s counts as 29 and is reused, while
// one aged 30.0 s is rebuilt. The caller must hold the cache lock.
bool is_fresh(const GpuCache& c, Clock::time_point now) {
    if (!c.list) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - c.list->second) < kGpuListMaxAge;
}

// A failed query becomes an empty list, which enumerate_gpus caches like any other result, so the
// loader is asked again only after the list expires or is invalidated.
std::vector<platform::GpuAdapter> vulkan_adapters() {
    auto adapters = platform::current_platform().gpu->adapters();
    if (!adapters) {
        log::warn(kLogTarget, "gpu_devices: Vulkan loader unavailable, GPU list will be incomplete: {}",
                  adapters.error());
        return {};
    }
    return std::move(*adapters);
}

// An optional "+" then decimal digits, fitting 32 bits; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit accumulator cannot overflow however long the
        // text is: 4294967295 passes and 4294967296 is refused.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Keeps an unset variable apart from one set to empty text, and copies the value because a later
// setenv or unsetenv may invalidate the pointer getenv returned.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// GGML_VK_VISIBLE_DEVICES when the user set it; nothing when unset or ours.
std::optional<std::string> user_visible_devices() {
    // A value written by apply_gpu_environment must not filter the list: with "1" written for a
    // pinned card, the next enumeration would otherwise show that card alone and no other could be
    // selected.
    if (g_visible_set_here.load()) return std::nullopt;
    return env_value(kVisibleDevicesVar);
}

// The index of the chosen device: the first for "" and "auto", else the one
// with that id, else (with the not-found warning) the first. Nothing for an
// empty list.
struct Choice {
    // Points into the list given to choose, so that list must outlive the Choice.
    const GpuDevice* device = nullptr;
    bool fell_back = false;
};

Choice choose(const std::vector<GpuDevice>& list, const std::string& gpu_device) {
    if (list.empty()) {
        // With no devices, a named id still counts as a fallback, whereas "auto" simply yields no
        // device.
        if (!gpu_device.empty() && gpu_device != kAuto) {
            log::warn(kLogTarget,
                      "gpu_device: configured ID '{}' not found among {} enumerated GPUs, falling back to auto",
                      gpu_device, list.size());
            return {nullptr, true};
        }
        return {};
    }
    if (gpu_device.empty() || gpu_device == kAuto) return {&list.front(), false};
    for (const auto& device : list) {
        if (device.id == gpu_device) return {&device, false};
    }
    log::warn(kLogTarget, "gpu_device: configured ID '{}' not found among {} enumerated GPUs, falling back to auto",
              gpu_device, list.size());
    return {&list.front(), true};
}

}  // namespace

// Four digits are a minimum width, so 0x8086 and 0x46 give "8086:0046". The text must match what
// is stored in gpu_device, since choose compares the two as plain strings.
std::string gpu_device_id(std::uint32_t vendor_id, std::uint32_t device_id) {
    return fmt::format("{:04x}:{:04x}", vendor_id, device_id);
}

nlohmann::json gpu_device_json(const GpuDevice& d) {
    auto optional = [](const std::optional<std::uint32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return {{"id", d.id},
            {"name", d.name},
            {"vendorId", d.vendor_id},
            {"deviceId", d.device_id},
            {"isDiscrete", d.is_discrete},
            {"vulkanIndex", optional(d.vulkan_index)},
            {"dxgiIndex", optional(d.dxgi_index)},
            {"vramDedicatedMb", d.vram_dedicated_mb},
            {"vramSharedMb", d.vram_shared_mb}};
}

// Vulkan adapters go in first and form the base records; the second source then completes them or
// adds its own. Two Vulkan cards with the same ids at indices 0 and 1 leave one record with index
// 1.
std::vector<GpuDevice> build_gpu_list(const std::vector<platform::GpuAdapter>& vulkan,
                                      const std::vector<SecondaryAdapter>& secondary) {
    // Keyed by (vendor, device): identical cards collapse into one record.
    std::map<std::pair<std::uint32_t, std::uint32_t>, GpuDevice> by_pci;
    for (const auto& adapter : vulkan) {
        const bool discrete = adapter.kind == platform::GpuKind::Discrete;
        GpuDevice device;
        device.id = gpu_device_id(adapter.vendor_id, adapter.device_id);
        device.name = adapter.name;
        device.vendor_id = adapter.vendor_id;
        device.device_id = adapter.device_id;
        device.is_discrete = discrete;
        device.vulkan_index = adapter.index;
        // Only a discrete adapter's figure is kept as dedicated memory, for example 8589934592
        // bytes >> 20 = 8192 MiB. For other kinds it stays 0 unless the second source supplies a
        // value below.
        device.vram_dedicated_mb = discrete ? (adapter.dedicated_vram_bytes >> kBytesToMib) : 0;
        by_pci[{adapter.vendor_id, adapter.device_id}] = std::move(device);
    }
    for (const auto& adapter : secondary) {
        if (adapter.software) continue;
        const auto key = std::make_pair(adapter.vendor_id, adapter.device_id);
        auto it = by_pci.find(key);
        // The name, the discrete flag and the Vulkan index stay as Vulkan reported them; the
        // memory figures are replaced by those of the second source.
        if (it != by_pci.end()) {
            it->second.dxgi_index = adapter.index;
            it->second.vram_dedicated_mb = adapter.dedicated_bytes >> kBytesToMib;
            it->second.vram_shared_mb = adapter.shared_bytes >> kBytesToMib;
            continue;
        }
        // An adapter known only to the second source has no Vulkan index and stays marked as not
        // discrete, so it sorts after the discrete ones whatever its memory.
        GpuDevice device;
        device.id = gpu_device_id(adapter.vendor_id, adapter.device_id);
        device.name = adapter.description;
        device.vendor_id = adapter.vendor_id;
        device.device_id = adapter.device_id;
        device.dxgi_index = adapter.index;
        device.vram_dedicated_mb = adapter.dedicated_bytes >> kBytesToMib;
        device.vram_shared_mb = adapter.shared_bytes >> kBytesToMib;
        by_pci.emplace(key, std::move(device));
    }
    std::vector<GpuDevice> list;
    list.reserve(by_pci.size());
    for (auto& [key, device] : by_pci) list.push_back(std::move(device));
    // The front of this order is what "auto" means, so changing it changes the default device. A
    // discrete card with 8192 MiB precedes an integrated one with 16384 MiB, because kind is
    // compared before memory.
    std::stable_sort(list.begin(), list.end(), [](const GpuDevice& a, const GpuDevice& b) {
        if (a.is_discrete != b.is_discrete) return a.is_discrete;
        const auto sum_a = a.vram_dedicated_mb + a.vram_shared_mb;
        const auto sum_b = b.vram_dedicated_mb + b.vram_shared_mb;
        if (sum_a != sum_b) return sum_a > sum_b;
        return a.id < b.id;
    });
    return list;
}

// Order follows the user's value when there is one, otherwise the adapters' own order. A repeated
// index yields the adapter twice, which build_gpu_list later collapses into one record.
std::vector<platform::GpuAdapter> adapters_ggml_uses(const std::vector<platform::GpuAdapter>& adapters,
                                                     const std::optional<std::string>& user_visible) {
    std::vector<platform::GpuAdapter> used;
    if (!user_visible) {
        std::copy_if(adapters.begin(), adapters.end(), std::back_inserter(used),
                     [](const platform::GpuAdapter& a) { return !a.is_software(); });
        return used;
    }
    for (const std::uint32_t index : parse_visible_devices(*user_visible)) {
        const auto it = std::find_if(adapters.begin(), adapters.end(),
                                     [&](const platform::GpuAdapter& a) { return a.index == index; });
        // One unknown index empties the whole result: "0,7" on a machine with adapters 0 and 1
        // gives nothing, not adapter 0.
        if (it == adapters.end()) return {};
        used.push_back(*it);
    }
    return used;
}

// Splits into tokens and stops at the first that parse_u32 refuses, keeping what came before. "0,
// 2x 1" gives only 0, because "2x" ends the reading before 1 is reached.
std::vector<std::uint32_t> parse_visible_devices(std::string_view value) {
    std::vector<std::uint32_t> indices;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const auto is_separator = [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); };
        if (is_separator(value[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < value.size() && !is_separator(value[end])) ++end;
        const auto index = parse_u32(value.substr(pos, end - pos));
        if (!index) break;
        indices.push_back(*index);
        pos = end;
    }
    return indices;
}

// Translates between two numberings. With the variable at "2,0", loader index 0 is ggml's device
// 1; with it unset and indices 2 and 0 in the list, sorting gives 0,2 and loader index 2 becomes
// device 1.
std::optional<std::int32_t> ggml_vulkan_device(std::uint32_t vulkan_index, const std::optional<std::string>& visible,
                                               const std::vector<GpuDevice>& list) {
    std::vector<std::uint32_t> order;
    if (visible) {
        order = parse_visible_devices(*visible);
    } else {
        for (const auto& device : list) {
            if (device.vulkan_index) order.push_back(*device.vulkan_index);
        }
        // The list arrives sorted by preference, which is not the order ggml counts in.
        std::sort(order.begin(), order.end());
    }
    const auto it = std::find(order.begin(), order.end(), vulkan_index);
    if (it == order.end()) return std::nullopt;
    return static_cast<std::int32_t>(it - order.begin());
}

// The environment is applied before the variable is read, since that step may write it. After
// pinning loader index 1 the variable holds "1", so that device becomes ggml's number 0.
std::optional<std::int32_t> ggml_vulkan_device(std::uint32_t vulkan_index) {
    apply_gpu_environment();
    return ggml_vulkan_device(vulkan_index, env_value(kVisibleDevicesVar), enumerate_gpus());
}

// Returns a copy, so callers may keep the list while another thread invalidates the cache. Readers
// share the lock as long as the list is fresh.
std::vector<GpuDevice> enumerate_gpus() {
    auto& c = cache();
    {
        std::shared_lock read(c.lock);
        if (is_fresh(c, c.now())) return c.list->first;
    }
    std::unique_lock write(c.lock);
    // Checked again because another thread may have rebuilt the list between the two locks.
    // Holding the exclusive lock through the enumeration makes simultaneous callers share one
    // driver probe.
    if (is_fresh(c, c.now())) return c.list->first;
    // Linux has no second adapter source: DirectML does not exist here.
    auto list = build_gpu_list(adapters_ggml_uses(vulkan_adapters(), user_visible_devices()), {});
    c.enumerations.fetch_add(1);
    // The clock is read after the enumeration, so a slow probe does not use up the list's
    // lifetime.
    c.list.emplace(list, c.now());
    return list;
}

void invalidate_gpu_cache() {
    auto& c = cache();
    std::unique_lock write(c.lock);
    c.list.reset();
    log::debug(kLogTarget, "gpu_devices: cache invalidated");
}

// The flag picks which index is reported, not which device is chosen. A device lacking that kind
// of index gives a name without an index, so callers must check device_index itself.
GpuSelection select_gpu(const std::vector<GpuDevice>& list, const std::string& gpu_device, bool vulkan) {
    const Choice choice = choose(list, gpu_device);
    GpuSelection selection;
    selection.fell_back = choice.fell_back;
    if (choice.device != nullptr) {
        selection.device_name = choice.device->name;
        selection.device_index = vulkan ? choice.device->vulkan_index : choice.device->dxgi_index;
    }
    return selection;
}

GpuSelection select_gpu_for_vulkan(const std::string& gpu_device) {
    return select_gpu(enumerate_gpus(), gpu_device, true);
}

GpuSelection select_gpu_for_directml(const std::string& gpu_device) {
    return select_gpu(enumerate_gpus(), gpu_device, false);
}

bool has_vulkan_gpu() {
    const auto list = enumerate_gpus();
    return std::any_of(list.begin(), list.end(), [](const GpuDevice& d) { return d.vulkan_index.has_value(); });
}

// Replaces an existing value. Failure goes to standard error, not the log, because
// prepare_gpu_environment calls this before logging is up.
void set_process_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        std::fprintf(stderr, "gpu_devices: setenv(%s) failed\n", name.c_str());
    }
}

// Works on the list's preference order. With Vulkan indices 1,0 and "auto" the result is "1",
// pinned; with a lone device 0 it is "0", not pinned, as there is nothing to choose between. An
// unlisted id pins the first device.
VisibleDevicesChoice choose_visible_devices(const std::vector<GpuDevice>& list, const std::string& gpu_device) {
    std::vector<std::uint32_t> indices;
    for (const auto& device : list) {
        if (device.vulkan_index) indices.push_back(*device.vulkan_index);
    }
    const Choice choice = choose(list, gpu_device);
    if (choice.device != nullptr && choice.device->vulkan_index && indices.size() > 1) {
        return {std::to_string(*choice.device->vulkan_index), true};
    }
    return {fmt::format("{}", fmt::join(indices, ",")), false};
}

// Accepts " +1 " and refuses "0,1". "0 1" is refused too, because trimming leaves the inner space
// and parse_u32 takes digits only.
bool user_value_pins_one_device(std::string_view value) {
    if (!utf8::is_valid(value) || value.find(',') != std::string_view::npos) return false;
    return parse_u32(trim(value)).has_value();
}

void prepare_gpu_environment() {
    if (!env_value(kLayersDisableVar)) {
        set_process_env(kLayersDisableVar, kLayersDisableValue);
        std::fprintf(stderr, "gpu_devices: disabled implicit Vulkan layers (VK_LOADER_LAYERS_DISABLE=~implicit~)\n");
    }
    auto& pending = pending_environment();
    std::lock_guard guard(pending.lock);
    auto existing = env_value(kVisibleDevicesVar);
    // Both variables must hold the same text. If the user changed the visible devices after the
    // earlier process made its choice, the values differ and the user's value stands.
    if (existing && env_value(kVisibleChosenHereVar) == existing) {
        // Inherited from the process that restarted this one, which chose it.
        ::unsetenv(kVisibleDevicesVar);
        existing.reset();
    }
    ::unsetenv(kVisibleChosenHereVar);
    // The user's value wins: with nothing pending, apply_gpu_environment returns at once and never
    // overwrites it.
    if (existing) {
        pending.gpu_device.reset();
        g_visible_set_here.store(false);
        g_vulkan_device_pinned.store(user_value_pins_one_device(*existing));
        return;
    }
    pending.gpu_device = settings_cache::get_str("gpu_device", kAuto);
}

void apply_gpu_environment() {
    auto& pending = pending_environment();
    // Held while enumerating: a second caller waits for the value ggml must see.
    std::lock_guard guard(pending.lock);
    if (!pending.gpu_device) return;
    const std::string gpu_device = std::move(*pending.gpu_device);
    // Cleared before enumerating, so the attempt happens once even when it finds no Vulkan device
    // and leaves the variable unset.
    pending.gpu_device.reset();
    const auto list = enumerate_gpus();
    const auto choice = choose_visible_devices(list, gpu_device);
    if (choice.value.empty()) return;
    g_vulkan_device_pinned.store(choice.pinned);
    log::info(kLogTarget, "gpu_devices: setting GGML_VK_VISIBLE_DEVICES={} (pinned_single={})", choice.value,
              choice.pinned);
    set_process_env(kVisibleDevicesVar, choice.value);
    // Records the same text beside the value, which lets a restarted copy recognise the choice as
    // this program's own.
    set_process_env(kVisibleChosenHereVar, choice.value);
    g_visible_set_here.store(true);
}

// Gives nothing when several devices are visible or none was chosen, in which case ggml's device
// can still be switched by reloading the model.
std::optional<std::uint32_t> pinned_vulkan_device() {
    apply_gpu_environment();
    if (!g_vulkan_device_pinned.load()) return std::nullopt;
    const auto value = env_value(kVisibleDevicesVar);
    if (!value) return std::nullopt;
    return parse_u32(*value);
}

// Tells which of a device's two indices matters to the service. An unknown name is logged and
// handled like a service that uses no local GPU.
GpuIndexKind gpu_index_kind(const std::string& service) {
    switch (service::parse(service)) {
        case service::Service::WhisperCpp: return GpuIndexKind::Vulkan;
        case service::Service::Parakeet:
        case service::Service::GigaAM: return GpuIndexKind::Dxgi;
        case service::Service::OpenAI:
        case service::Service::Yandex:
        case service::Service::RemoteServer: return GpuIndexKind::None;
        case service::Service::Unknown: break;
    }
    log::warn(kDispatchTarget, "gpu_index_kind: unknown service '{}', treating as no-GPU", service);
    return GpuIndexKind::None;
}

// Compares resolved devices, not setting texts: going from "auto" to the id of the first listed
// device is Unchanged.
GpuChangeEffect gpu_change_effect(const std::string& previous, const std::string& current,
                                  const std::string& service) {
    const auto list = enumerate_gpus();
    const auto pinned = pinned_vulkan_device();
    switch (gpu_index_kind(service)) {
        case GpuIndexKind::None: return GpuChangeEffect::Unchanged;
        case GpuIndexKind::Vulkan: {
            const auto now = select_gpu(list, current, true);
            // The previous setting is ignored here, because ggml keeps the pinned device until the
            // process ends. Pinned at 1, a setting that resolves to index 0 needs a restart, and
            // returning to the device at 1 needs nothing.
            if (pinned) {
                return now.device_index == pinned ? GpuChangeEffect::Unchanged : GpuChangeEffect::RestartRequired;
            }
            const auto before = select_gpu(list, previous, true);
            return now.device_index == before.device_index ? GpuChangeEffect::Unchanged
                                                            : GpuChangeEffect::ReloadModel;
        }
        // Where the second source is empty, both sides lack an index and compare equal, so the
        // result is Unchanged.
        case GpuIndexKind::Dxgi: {
            const auto now = select_gpu(list, current, false);
            const auto before = select_gpu(list, previous, false);
            return now.device_index == before.device_index ? GpuChangeEffect::Unchanged
                                                            : GpuChangeEffect::ReloadModel;
        }
    }
    return GpuChangeEffect::Unchanged;
}

// Drops the cache first so that a card added or removed within the last 30 s shows up.
nlohmann::json list_gpus() {
    invalidate_gpu_cache();
    const auto list = enumerate_gpus();
    const std::string configured = settings_cache::get_str("gpu_device", kAuto);
    const bool present = configured == kAuto || std::any_of(list.begin(), list.end(), [&](const GpuDevice& d) {
                             return d.id == configured;
                         });
    const auto pinned = pinned_vulkan_device();
    bool restart_pending = false;
    if (pinned) {
        const auto selection = select_gpu(list, configured, true);
        // Differs when the setting was changed after the pin was made, and also when the selected
        // device has no Vulkan index.
        restart_pending = selection.device_index != pinned;
    }
    nlohmann::json gpus = nlohmann::json::array();
    for (const auto& device : list) gpus.push_back(gpu_device_json(device));
    return {{"gpus", std::move(gpus)},
            {"configured", configured},
            {"configured_present", present},
            {"pinned_vulkan_index", pinned ? nlohmann::json(*pinned) : nlohmann::json()},
            {"gpu_restart_pending", restart_pending}};
}

// An empty function restores the real steady clock.
void set_gpu_clock_for_testing(std::function<Clock::time_point()> now) {
    auto& c = cache();
    std::unique_lock write(c.lock);
    c.now = now ? std::move(now) : [] { return Clock::now(); };
}

// Leaves the replaced clock and the process environment as they are, so a test that changed either
// must restore it itself.
void reset_gpu_state_for_testing() {
    auto& c = cache();
    std::unique_lock write(c.lock);
    c.list.reset();
    c.enumerations.store(0);
    g_vulkan_device_pinned.store(false);
    g_visible_set_here.store(false);
    auto& pending = pending_environment();
    std::lock_guard guard(pending.lock);
    pending.gpu_device.reset();
}

std::uint64_t gpu_enumeration_count() { return cache().enumerations.load(); }

}  // namespace brimvale::engine::inference
