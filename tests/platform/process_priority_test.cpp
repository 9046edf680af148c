// CPU inference lowers the whole process once, however many inferences
// overlap, and the last one to end puts the saved class back; GPU inference
// never takes part, and a lowering that did not happen is never "undone".
#include "platform/platform.hpp"
#include "platform/process_priority.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brimvale::testing {
namespace {

using platform::CpuInferencePriority;
using platform::kBelowNormalPriorityClass;

constexpr std::uint32_t kNormal = 0x20;
constexpr std::uint32_t kHigh = 0x80;

class ProcessPriorityTest : public ::testing::Test {
protected:
    void SetUp() override { platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false})); }

    void set(std::uint32_t priority_class, bool supported = true, std::optional<std::string> error = std::nullopt) {
        auto state = sim->extras->state();
        state.priority_class = priority_class;
        state.supported = supported;
        state.priority_error = std::move(error);
        sim->extras->set_state(state);
    }
    std::vector<std::uint32_t> changes() const { return sim->extras->state().priority_changes; }

    std::shared_ptr<platform::sim::SimPlatform> sim;
};

TEST_F(ProcessPriorityTest, OverlappingCpuInferencesLowerOnceAndTheLastRestores) {
    set(kHigh);
    LogCapture logs;
    {
        std::optional<CpuInferencePriority> first(std::in_place, false);
        EXPECT_EQ(sim->extras->state().priority_class, kBelowNormalPriorityClass);
        {
            const CpuInferencePriority gpu(true);
            const CpuInferencePriority second(false);
            EXPECT_EQ(changes(), (std::vector<std::uint32_t>{kBelowNormalPriorityClass}));
        }
        EXPECT_EQ(sim->extras->state().priority_class, kBelowNormalPriorityClass) << "the first is still running";
        first.reset();
    }
    EXPECT_EQ(changes(), (std::vector<std::uint32_t>{kBelowNormalPriorityClass, kHigh}));
    EXPECT_EQ(logs.count(log::Level::Debug, "Process priority lowered to Below Normal for CPU inference"), 1u);
    EXPECT_EQ(logs.count(log::Level::Debug, "Process priority restored after CPU inference"), 1u);

    // The next inference lowers afresh.
    { const CpuInferencePriority again(false); }
    EXPECT_EQ(changes().size(), 4u);
    EXPECT_EQ(sim->extras->state().priority_class, kHigh);
}

TEST_F(ProcessPriorityTest, GpuInferenceLeavesThePriorityAlone) {
    EXPECT_FALSE(platform::lower_process_priority(true));
    platform::restore_process_priority(false);
    EXPECT_TRUE(changes().empty());
}

// Linux has no process-wide class (unsupported) and a refused change saves
// nothing: either way the restore must not set anything.
TEST_F(ProcessPriorityTest, NothingIsRestoredWhenTheLoweringDidNotHappen) {
    struct Case {
        const char* name;
        bool supported;
        std::optional<std::string> error;
    };
    for (const Case& c : {Case{"unsupported", false, std::nullopt}, Case{"refused", true, "access denied"}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        set(kNormal, c.supported, c.error);
        EXPECT_TRUE(platform::lower_process_priority(false)) << "the inference still takes part";
        platform::restore_process_priority(true);
        EXPECT_TRUE(changes().empty());
        EXPECT_EQ(sim->extras->state().priority_class, kNormal);
    }
}

}  // namespace
}  // namespace brimvale::testing
