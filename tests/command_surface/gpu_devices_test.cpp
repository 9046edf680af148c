/*
 * Checks how Vulkan adapters and a second adapter source become one sorted GPU list, and how that
 * list and the user's setting decide which devices ggml may see. The plain tests feed hand-made
 * adapters to the pure functions and compare tables of results. The fixture tests run the same
 * logic over a simulated platform, a hand-driven clock and real environment variables, all of them
 * process-wide state that has to be reset around each test. The order of calls matters there:
 * preparing the environment makes no device choice yet, the first question about a device makes it
 * and writes GGML_VK_VISIBLE_DEVICES, and only a state reset stands for a new process.
 */
#include "engine/inference/gpu_devices.hpp"

#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brimvale::engine::inference {
namespace {

using platform::GpuAdapter;
using platform::GpuKind;
// Adapters carry bytes while the finished list reports megabytes, so 8192 * kMiB on the way in has
// to come out as 8192.
constexpr std::uint64_t kMiB = 1ULL << 20;

// Only a discrete adapter gets dedicated memory; the device-local figure is filled for every kind.
// An integrated adapter made with 2048 therefore has 0 dedicated bytes and 2048 MiB device-local,
// which MergeRules uses to show that the device-local figure is not reported as memory.
GpuAdapter vulkan(std::uint32_t index, std::string name, GpuKind kind, std::uint32_t vendor, std::uint32_t device,
                  std::uint64_t vram_mib = 0) {
    GpuAdapter a;
    a.index = index;
    a.name = std::move(name);
    a.kind = kind;
    a.vendor_id = vendor;
    a.device_id = device;
    a.dedicated_vram_bytes = kind == GpuKind::Discrete ? vram_mib * kMiB : 0;
    a.device_local_bytes = vram_mib * kMiB;
    return a;
}

// Keeps the order of the list, so one comparison checks both which devices are present and how
// they are sorted.
std::vector<std::string> ids(const std::vector<GpuDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
}

TEST(GpuList, DiscreteThenMemoryThenIdOrder) {
    // Discrete 8192+16000, integrated 512+16000, second-source-only 0+8000.
    const std::vector<GpuAdapter> vk = {
        vulkan(0, "Integrated", GpuKind::Integrated, 0x8086, 0x46a6),
        vulkan(1, "Discrete", GpuKind::Discrete, 0x10de, 0x2684, 8192),
    };
    // The first two rows have the same vendor and device numbers as the Vulkan adapters but
    // opposite indices, so the match has to go by those numbers and not by position. The last row
    // has its final flag set and must not reach the list.
    const std::vector<SecondaryAdapter> second = {
        {0, "Discrete (2nd)", 0x10de, 0x2684, 8192 * kMiB, 16000 * kMiB, false},
        {1, "Integrated (2nd)", 0x8086, 0x46a6, 512 * kMiB, 16000 * kMiB, false},
        {2, "Only second", 0x1414, 0x0001, 0, 8000 * kMiB, false},
        {3, "Basic Render Driver", 0x1414, 0x008c, 0, 4000 * kMiB, true},
    };
    const auto list = build_gpu_list(vk, second);
    // The discrete card leads, then dedicated plus shared memory decides: 512 + 16000 = 16512
    // comes before 0 + 8000. An id is vendor and device in lower-case hex, padded to four digits,
    // so 0x0001 becomes 0001. This is an ASSERT because the lines below index up to list[2].
    ASSERT_EQ(ids(list), (std::vector<std::string>{"10de:2684", "8086:46a6", "1414:0001"}));
    EXPECT_EQ(list[0].name, "Discrete");  // the Vulkan name wins
    EXPECT_EQ(list[0].vulkan_index, 1u);
    EXPECT_EQ(list[0].dxgi_index, 0u);
    EXPECT_EQ(list[0].vram_dedicated_mb, 8192u);
    EXPECT_EQ(list[0].vram_shared_mb, 16000u);
    // A device known only to the second source counts as not discrete and has no Vulkan index,
    // which is different from index 0.
    EXPECT_FALSE(list[2].is_discrete);
    EXPECT_FALSE(list[2].vulkan_index.has_value());
}

// The id holds nothing but the vendor and device numbers, so two cards of one model cannot be told
// apart and share a record.
TEST(GpuList, MergeRules) {
    // Two identical cards collapse into one record with the later indices.
    auto twins = build_gpu_list({vulkan(0, "A", GpuKind::Discrete, 0x1002, 0x73bf, 16384),
                                 vulkan(1, "A", GpuKind::Discrete, 0x1002, 0x73bf, 16384)},
                                {{0, "A", 0x1002, 0x73bf, 16384 * kMiB, 0, false},
                                 {1, "A", 0x1002, 0x73bf, 16384 * kMiB, 0, false}});
    ASSERT_EQ(twins.size(), 1u);
    EXPECT_EQ(twins[0].vulkan_index, 1u);
    EXPECT_EQ(twins[0].dxgi_index, 1u);

    // An integrated Vulkan device unknown to the second source has no memory figures.
    auto lone = build_gpu_list({vulkan(0, "iGPU", GpuKind::Integrated, 0x8086, 0x9a49, 2048)}, {});
    // The adapter was made with 2048 MiB of device-local memory, yet both figures stay 0, since
    // without a second-source entry an integrated device has nothing to report.
    EXPECT_EQ(lone[0].vram_dedicated_mb, 0u);
    EXPECT_EQ(lone[0].vram_shared_mb, 0u);

    // Equal memory sums order by id ascending.
    auto equal = build_gpu_list({vulkan(0, "B", GpuKind::Integrated, 0x8086, 0x0002),
                                 vulkan(1, "A", GpuKind::Integrated, 0x8086, 0x0001)},
                                {});
    // Both devices have a memory sum of 0 and were passed in with 0002 first, so the expected
    // order can only come from the tie-break on the id.
    EXPECT_EQ(ids(equal), (std::vector<std::string>{"8086:0001", "8086:0002"}));

    // An absent index must become JSON null rather than 0, because 0 is a real index, as
    // vulkanIndex shows here.
    const auto json = gpu_device_json(lone[0]);
    EXPECT_EQ(json["id"], "8086:9a49");
    EXPECT_EQ(json["vulkanIndex"], 0);
    EXPECT_TRUE(json["dxgiIndex"].is_null());
}

// The discrete GPU has loader index 1 and the integrated one 0, so a result of "1" proves that the
// sorted list was followed and not the loader's order.
TEST(GpuSelection, VisibleDevicesAndPinning) {
    const auto discrete = vulkan(1, "D", GpuKind::Discrete, 0x10de, 0x2684, 8192);
    const auto integrated = vulkan(0, "I", GpuKind::Integrated, 0x8086, 0x46a6);
    const auto two = build_gpu_list({integrated, discrete}, {});
    // The extra adapter has 1 TiB of shared memory and so sorts between the discrete GPU and the
    // integrated one, whose sum is 0. When it is chosen there is no Vulkan index to pin, and the
    // value falls back to the Vulkan indices in list order, skipping the entry without one: "1,0".
    const auto with_second_only =
        build_gpu_list({integrated, discrete}, {{5, "Only second", 0x1414, 0x0001, 0, 1ULL << 40, false}});
    const auto one = build_gpu_list({integrated}, {});
    const struct {
        const char* what;
        std::vector<GpuDevice> list;
        std::string gpu_device;
        std::string value;
        bool pinned;
    } cases[] = {
        {"auto picks the discrete GPU and pins it", two, "auto", "1", true},
        {"empty setting is auto", two, "", "1", true},
        {"named integrated GPU", two, "8086:46a6", "0", true},
        {"unknown id falls back to the first", two, "dead:beef", "1", true},
        {"chosen adapter without a Vulkan index", with_second_only, "1414:0001", "1,0", false},
        {"one Vulkan GPU is listed, not pinned", one, "auto", "0", false},
        {"no GPU at all", {}, "auto", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto choice = choose_visible_devices(c.list, c.gpu_device);
        EXPECT_EQ(choice.value, c.value);
        EXPECT_EQ(choice.pinned, c.pinned);
    }
}

// A value pins when the whole of it is one number that fits 32 bits. Surrounding spaces and a plus
// sign are accepted; 4294967295 is the largest value that fits, and 4294967296 is rejected rather
// than wrapped to 0.
TEST(GpuSelection, UserValuePinsOnlyASingleIndex) {
    const struct {
        const char* value;
        bool pins;
    } cases[] = {{"1", true}, {" 1 ", true}, {"+2", true}, {"1,0", false}, {"", false},
                 {"x", false}, {"4294967296", false}, {"4294967295", true}, {"\xff", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(user_value_pins_one_device(c.value), c.pins);
    }
}

// Gives each test a fresh simulated platform, no remembered GPU state and none of the three
// environment variables. Both SetUp and TearDown clear them, because variables and GPU state
// belong to the process and would carry over into the next test.
class GpuEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fills sim as well as installing the platform; the tests change adapters and provoke
        // failures through that pointer.
        platform::install_platform(platform::sim::make_sim_platform(&sim));
        reset_gpu_state_for_testing();
        // The clock reads the fixture's now, so time passes only when a test adds to it and cache
        // expiry needs no sleeping.
        set_gpu_clock_for_testing([this] { return now; });
        settings_cache::reset_for_testing();
        ::unsetenv("GGML_VK_VISIBLE_DEVICES");
        ::unsetenv("VK_LOADER_LAYERS_DISABLE");
        ::unsetenv("BRIMVALE_GPU_VISIBLE_DEVICES_CHOSEN");
    }
    void TearDown() override {
        // The clock function captured this fixture, so it has to be removed before the fixture is
        // destroyed.
        set_gpu_clock_for_testing(nullptr);
        reset_gpu_state_for_testing();
        settings_cache::reset_for_testing();
        ::unsetenv("GGML_VK_VISIBLE_DEVICES");
        ::unsetenv("VK_LOADER_LAYERS_DISABLE");
        ::unsetenv("BRIMVALE_GPU_VISIBLE_DEVICES_CHOSEN");
    }
    // Puts the integrated GPU first in the loader's order, so the automatic choice (the discrete
    // one, index 1) differs from the loader's first device.
    void two_gpus() {
        sim->gpu->set_adapters({vulkan(0, "I", GpuKind::Integrated, 0x8086, 0x46a6),
                                vulkan(1, "D", GpuKind::Discrete, 0x10de, 0x2684, 8192)});
    }
    // Returns a marker text for a missing variable, because unset and empty mean different things
    // here: an empty value hides every device.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

// The second call comes 10 s after the first and is served from the cache. list_gpus then
// enumerates regardless of age and restarts the period: 29 s later its result still holds, and at
// exactly 30 s it has expired.
TEST_F(GpuEnvironmentTest, ListIsCachedForThirtySecondsAndListGpusRefreshesIt) {
    two_gpus();
    enumerate_gpus();
    now += std::chrono::seconds(10);
    enumerate_gpus();
    EXPECT_EQ(gpu_enumeration_count(), 1u);
    list_gpus();
    EXPECT_EQ(gpu_enumeration_count(), 2u);
    now += std::chrono::seconds(29);
    enumerate_gpus();
    EXPECT_EQ(gpu_enumeration_count(), 2u);
    now += std::chrono::seconds(1);
    enumerate_gpus();
    EXPECT_EQ(gpu_enumeration_count(), 3u);
}

// A failed query is cached like a successful one, so two questions cost one enumeration. With no
// device to name, the visible-devices variable stays unset, while the loader-layer variable is
// still written by the preparation.
TEST_F(GpuEnvironmentTest, FailingQueryGivesAnEmptyCachedList) {
    sim->gpu->fail_calls("no Vulkan driver");
    EXPECT_TRUE(enumerate_gpus().empty());
    EXPECT_FALSE(has_vulkan_gpu());
    EXPECT_EQ(gpu_enumeration_count(), 1u);
    prepare_gpu_environment();
    apply_gpu_environment();
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "<unset>");
    EXPECT_EQ(env("VK_LOADER_LAYERS_DISABLE"), "~implicit~");
}

TEST_F(GpuEnvironmentTest, PinnedDeviceMakesAnotherVulkanChoiceARestart) {
    two_gpus();
    prepare_gpu_environment();
    // Has to come before the environment check below: the preparation only sets up the choice, and
    // this question is what makes it and writes the variable.
    EXPECT_EQ(pinned_vulkan_device(), 1u);
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "1");
    // Both settings lead to Vulkan index 1, so the process already has the right device. Index 0
    // is hidden from ggml once 1 is pinned, which is why the next case needs a restart. For
    // "openai" the same change of setting has no effect.
    EXPECT_EQ(gpu_change_effect("auto", "10de:2684", "whisper-cpp"), GpuChangeEffect::Unchanged);
    EXPECT_EQ(gpu_change_effect("auto", "8086:46a6", "whisper-cpp"), GpuChangeEffect::RestartRequired);
    EXPECT_EQ(gpu_change_effect("auto", "8086:46a6", "openai"), GpuChangeEffect::Unchanged);

    // The setting now names index 0 while the process stays pinned to 1; list_gpus reports both,
    // and their difference is the pending restart.
    settings_cache::apply_setting_overrides({{"gpu_device", "8086:46a6"}});
    const auto listed = list_gpus();
    EXPECT_EQ(listed["configured"], "8086:46a6");
    EXPECT_EQ(listed["configured_present"], true);
    EXPECT_EQ(listed["pinned_vulkan_index"], 1);
    EXPECT_EQ(listed["gpu_restart_pending"], true);
    ASSERT_EQ(listed["gpus"].size(), 2u);
    EXPECT_EQ(listed["gpus"][0]["id"], "10de:2684");
}

// With one GPU its index is written to the variable but does not count as pinned, so no restart
// can be pending.
TEST_F(GpuEnvironmentTest, WithoutPinningADifferentDeviceReloadsTheModel) {
    sim->gpu->set_adapters({vulkan(0, "I", GpuKind::Integrated, 0x8086, 0x46a6)});
    prepare_gpu_environment();
    EXPECT_FALSE(pinned_vulkan_device().has_value());
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "0");
    const auto listed = list_gpus();
    EXPECT_TRUE(listed["pinned_vulkan_index"].is_null());
    EXPECT_EQ(listed["gpu_restart_pending"], false);

    // Drops the earlier choice and the cached one-GPU list; the clock has not moved, so the old
    // list would otherwise still be in force. The environment is not prepared again, so nothing is
    // pinned and moving from index 1 to 0 takes a model reload instead of a restart.
    reset_gpu_state_for_testing();
    ::unsetenv("GGML_VK_VISIBLE_DEVICES");
    two_gpus();
    EXPECT_EQ(gpu_change_effect("auto", "10de:2684", "whisper-cpp"), GpuChangeEffect::Unchanged);
    EXPECT_EQ(gpu_change_effect("auto", "8086:46a6", "whisper-cpp"), GpuChangeEffect::ReloadModel);
    // The second source has no adapters on Linux: both selections carry no index.
    EXPECT_EQ(gpu_change_effect("auto", "8086:46a6", "parakeet"), GpuChangeEffect::Unchanged);
}

// Neither variable is overwritten when it already has a value. The user's "1,0" leaves two devices
// visible and pins nothing, while a single index pins just as the program's own choice would.
TEST_F(GpuEnvironmentTest, UserSetVisibleDevicesAreLeftAlone) {
    two_gpus();
    ::setenv("GGML_VK_VISIBLE_DEVICES", "1,0", 1);
    ::setenv("VK_LOADER_LAYERS_DISABLE", "mine", 1);
    prepare_gpu_environment();
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "1,0");
    EXPECT_EQ(env("VK_LOADER_LAYERS_DISABLE"), "mine");
    EXPECT_FALSE(pinned_vulkan_device().has_value());

    ::setenv("GGML_VK_VISIBLE_DEVICES", "1", 1);
    // Preparing again reads the variable afresh, even without a state reset in between.
    prepare_gpu_environment();
    EXPECT_EQ(pinned_vulkan_device(), 1u);
}

TEST_F(GpuEnvironmentTest, StartUpEnumeratesNothingAndTheFirstUseAppliesTheStartUpChoice) {
    two_gpus();
    settings_cache::apply_setting_overrides({{"gpu_device", "8086:46a6"}});
    // Remembers the setting as it is now (the integrated GPU) for the choice made later at first
    // use.
    prepare_gpu_environment();
    // Start-up leaves the Vulkan loader alone.
    EXPECT_EQ(gpu_enumeration_count(), 0u);
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "<unset>");
    EXPECT_EQ(env("VK_LOADER_LAYERS_DISABLE"), "~implicit~");

    // A change after start-up does not move ggml's device: that still takes a
    // restart, as it did when the choice was made at start-up.
    settings_cache::apply_setting_overrides({{"gpu_device", "10de:2684"}});
    // The first model load asks for ggml's number of a device.
    EXPECT_EQ(ggml_vulkan_device(0), 0);
    // The index comes from the setting at start-up and not from the later change, which would have
    // given "1". ggml numbers the devices it sees, so loader index 0, alone in the list, is its
    // device 0.
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "0");
    EXPECT_EQ(pinned_vulkan_device(), 0u);
    EXPECT_EQ(list_gpus()["gpu_restart_pending"], true);

    // Applied once: a later call neither enumerates for it nor rewrites it.
    ::setenv("GGML_VK_VISIBLE_DEVICES", "1", 1);
    // Taken after list_gpus, which enumerates on each call, so any increase from here on would be
    // due to apply_gpu_environment.
    const auto enumerations = gpu_enumeration_count();
    apply_gpu_environment();
    EXPECT_EQ(gpu_enumeration_count(), enumerations);
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "1");
}

TEST_F(GpuEnvironmentTest, ARestartedCopyChoosesAgainFromTheCurrentSetting) {
    // The first process pins the integrated GPU; the user then picks the
    // discrete one, which takes a restart.
    two_gpus();
    settings_cache::apply_setting_overrides({{"gpu_device", "8086:46a6"}});
    prepare_gpu_environment();
    // Asking for the pinned device makes the first process write "0" to the variable, which is the
    // value the restarted copy then inherits.
    EXPECT_EQ(pinned_vulkan_device(), 0u);
    settings_cache::apply_setting_overrides({{"gpu_device", "10de:2684"}});
    EXPECT_EQ(list_gpus()["gpu_restart_pending"], true);

    // The restarted copy inherits the environment but not the process state.
    reset_gpu_state_for_testing();
    // The inherited "0" was written by the program, so it must not be taken for a user's wish;
    // otherwise the new setting would never take effect after a restart.
    prepare_gpu_environment();
    EXPECT_EQ(pinned_vulkan_device(), 1u);
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "1");
    EXPECT_EQ(list_gpus()["gpu_restart_pending"], false);

    // A value the user set stays the user's, even beside a stale marker.
    reset_gpu_state_for_testing();
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    prepare_gpu_environment();
    // The setting still names the discrete GPU, whose index is 1, so a pin of 0 can only come from
    // the variable.
    EXPECT_EQ(pinned_vulkan_device(), 0u);
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "0");
}

// Asking for the pinned device does not start an enumeration either while the environment is
// unprepared.
TEST_F(GpuEnvironmentTest, WithoutStartUpPreparationApplyingDoesNothing) {
    // The headless child modes set the variable themselves, or leave it unset
    // for the CPU, and never prepare the environment.
    two_gpus();
    apply_gpu_environment();
    EXPECT_FALSE(pinned_vulkan_device().has_value());
    EXPECT_EQ(gpu_enumeration_count(), 0u);
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "<unset>");
}

// Without a user value a CPU renderer is treated as no GPU at all: it is neither listed nor made
// visible. Naming its index in the variable lists it and pins it.
TEST_F(GpuEnvironmentTest, SoftwareRendererIsListedOnlyWhenTheUserNamesIt) {
    // A machine whose only Vulkan device renders on the CPU (Mesa's lavapipe).
    sim->gpu->set_adapters({vulkan(0, "llvmpipe (LLVM 15.0.6, 256 bits)", GpuKind::Cpu, 0x10005, 0x0000)});
    prepare_gpu_environment();
    apply_gpu_environment();
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "<unset>");
    EXPECT_TRUE(enumerate_gpus().empty());
    EXPECT_FALSE(has_vulkan_gpu());

    // The first half has already settled its choice for this process; without the reset, the new
    // user value would not be tested as one found at start-up.
    reset_gpu_state_for_testing();
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    prepare_gpu_environment();
    const auto listed = list_gpus();
    ASSERT_EQ(listed["gpus"].size(), 1u);
    EXPECT_EQ(listed["gpus"][0]["name"], "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_EQ(listed["pinned_vulkan_index"], 0);
    EXPECT_EQ(ggml_vulkan_device(0), 0);
}

TEST_F(GpuEnvironmentTest, ProgramSetDevicesKeepEveryGpuListedAndNumberedAsGgmlDoes) {
    // Software renderer first in the loader's order, then an integrated GPU.
    sim->gpu->set_adapters({vulkan(0, "llvmpipe", GpuKind::Cpu, 0x10005, 0x0000),
                            vulkan(1, "I", GpuKind::Integrated, 0x8086, 0x46a6)});
    prepare_gpu_environment();
    // Also triggers the choice, so the variable checked next has been written by then. The only
    // real GPU is made visible without being pinned.
    EXPECT_FALSE(pinned_vulkan_device().has_value());
    EXPECT_EQ(env("GGML_VK_VISIBLE_DEVICES"), "1");
    // Forces an enumeration that runs with the program's own "1" already in the variable, the
    // situation every refresh after start-up is in.
    invalidate_gpu_cache();
    const auto list = enumerate_gpus();
    ASSERT_EQ(ids(list), (std::vector<std::string>{"8086:46a6"}));
    // The loader's device 1 is ggml's (and whisper.cpp's) device 0.
    EXPECT_EQ(ggml_vulkan_device(1), 0);
    EXPECT_FALSE(ggml_vulkan_device(0).has_value());
}

// Tests which adapters ggml would take for a given variable. A missing value and an empty one
// differ: the first leaves every adapter but the software one, the second leaves none. A number
// that does not exist voids the whole value, whereas text that is no number merely ends the
// reading, so "2,x,1" still gives device 2.
TEST(GpuSelection, AdaptersGgmlUsesTable) {
    const auto cpu = vulkan(0, "llvmpipe", GpuKind::Cpu, 0x10005, 0x0000);
    const auto discrete = vulkan(1, "D", GpuKind::Discrete, 0x10de, 0x2684, 8192);
    const auto integrated = vulkan(2, "I", GpuKind::Integrated, 0x8086, 0x46a6);
    const std::vector<GpuAdapter> all = {cpu, discrete, integrated};
    // Reduces the result to loader indices in the order returned, since ggml numbers its devices
    // by that order.
    auto indices = [](const std::vector<GpuAdapter>& used) {
        std::vector<std::uint32_t> out;
        for (const auto& a : used) out.push_back(a.index);
        return out;
    };
    const struct {
        const char* what;
        std::optional<std::string> user_value;
        std::vector<std::uint32_t> used;
    } cases[] = {
        {"no user value: every adapter but the software one", std::nullopt, {1, 2}},
        {"the user's value names the software one", "0", {0}},
        {"the user's order is kept", "2,1", {2, 1}},
        {"white space separates too", " 2 1", {2, 1}},
        {"an index that does not exist voids the value", "1,7", {}},
        {"an empty value hides every device", "", {}},
        {"reading stops at the first non-number", "2,x,1", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(indices(adapters_ggml_uses(all, c.user_value)), c.used);
    }
}

// ggml's number for a device is its position among the visible ones. In "3,1" loader index 1 comes
// second and gets number 1; with no variable the listed indices 1 and 3 are taken in ascending
// order, so 3 gets number 1.
TEST(GpuSelection, GgmlDeviceNumberTable) {
    // The loader indices 1 and 3 leave gaps, so a loader index passed through unchanged would not
    // match the expected numbers.
    const auto list = build_gpu_list({vulkan(3, "I", GpuKind::Integrated, 0x8086, 0x46a6),
                                      vulkan(1, "D", GpuKind::Discrete, 0x10de, 0x2684, 8192)},
                                     {});
    const struct {
        const char* what;
        std::optional<std::string> visible;
        std::uint32_t vulkan_index;
        std::optional<std::int32_t> ggml;
    } cases[] = {
        {"position in the visible list", "3,1", 1, 1},
        {"first of the visible list", "3,1", 3, 0},
        {"pinned single device", "1", 1, 0},
        {"not visible", "1", 3, std::nullopt},
        {"unset: ascending loader order", std::nullopt, 3, 1},
        {"unset: the lower index first", std::nullopt, 1, 0},
        {"unset and not listed", std::nullopt, 0, std::nullopt},
    };
    // An index that is hidden or not listed must give no number at all; a fallback of 0 would
    // quietly load the model on another device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_vulkan_device(c.vulkan_index, c.visible, list), c.ggml);
    }
}

// Service names are matched exactly. A differently cased name counts as a service without a GPU
// index, so a misspelt one raises no error.
TEST(GpuIndexKind, ByService) {
    EXPECT_EQ(gpu_index_kind("whisper-cpp"), GpuIndexKind::Vulkan);
    EXPECT_EQ(gpu_index_kind("gigaam"), GpuIndexKind::Dxgi);
    EXPECT_EQ(gpu_index_kind("remote-server"), GpuIndexKind::None);
    EXPECT_EQ(gpu_index_kind("Whisper-cpp"), GpuIndexKind::None);
}

}  // namespace
}  // namespace brimvale::engine::inference
