#include "desktop/display_monitor.hpp"

#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {
namespace {

using nlohmann::json;

// The monitor on the simulated hardware notices, with a wall clock, the
// debounce setting and the shutdown flag that the test sets, and the emitted
// events and dispatched warm-ups recorded.
class DisplayMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        desktop::reset_display_monitor_for_testing();
        desktop::DisplayMonitorOps ops;
        ops.now_millis = [this] { return now.load(); };
        ops.debounce_ms = [this] { return debounce.load(); };
        ops.shutting_down = [this] { return shutting_down.load(); };
        ops.emit = [this](const std::string& event, const json& payload) {
            std::lock_guard hold(lock);
            emitted.push_back(event + " " + payload.dump());
        };
        ops.dispatch_display_change = [this](const std::string& reason) {
            std::lock_guard hold(lock);
            dispatched.push_back(reason);
        };
        desktop::start_display_monitor(std::move(ops));
    }
    void TearDown() override { desktop::reset_display_monitor_for_testing(); }

    std::vector<std::string> events() {
        std::lock_guard hold(lock);
        return emitted;
    }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::atomic<std::uint64_t> now{1'767'600'000'000};  // some day in 2026, in ms
    std::atomic<std::uint64_t> debounce{desktop::kDefaultDisplayDebounceMs};
    std::atomic<bool> shutting_down{false};
    std::mutex lock;
    std::vector<std::string> emitted;
    std::vector<std::string> dispatched;
};

TEST_F(DisplayMonitorTest, BurstOfDisplayChangesGivesOneWarmupWhileDevicesHaveTheirOwnLimiter) {
    LogCapture logs;
    EXPECT_TRUE(sim->display_events->display_changed());
    now += 300;
    EXPECT_TRUE(sim->display_events->display_changed());
    EXPECT_TRUE(sim->display_events->device_changed(true));
    EXPECT_EQ(events(), (std::vector<std::string>{R"(display-config-changed {"detected":true})",
                                                  R"(device-changed {"event":"connected"})"}));
    EXPECT_EQ(dispatched, (std::vector<std::string>{"Display change", "Device change"}));
    EXPECT_EQ(logs.count(log::Level::Debug,
                         "[DisplayMonitor] Display event debounced (300 ms since last event, threshold: 1000ms)"),
              1u);
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayMonitor] USB device connected detected, triggering warmup check"),
              1u);

    // The first event after a quiet period of the threshold passes at once.
    now += 1000;
    EXPECT_TRUE(sim->display_events->device_changed(false));
    now += 700;
    EXPECT_TRUE(sim->display_events->display_changed());
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(events()[2], R"(device-changed {"event":"disconnected"})");
}

TEST_F(DisplayMonitorTest, ZeroDebounceLetsEveryEventThrough) {
    debounce = 0;
    for (int i = 0; i < 3; ++i) sim->display_events->display_changed();
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(DisplayMonitorTest, ClockSetBackHoldsEventsUntilItPassesTheLastOneAgain) {
    sim->display_events->display_changed();
    const auto accepted = now.load();
    now = accepted - 3'600'000;  // an hour back
    sim->display_events->display_changed();
    now = accepted + 999;
    sim->display_events->display_changed();
    EXPECT_EQ(events().size(), 1u);
    now = accepted + 1000;
    sim->display_events->display_changed();
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(DisplayMonitorTest, NothingHappensAfterShutdownBeganOrAfterCleanup) {
    shutting_down = true;
    sim->display_events->display_changed();
    sim->display_events->device_changed(true);
    EXPECT_TRUE(events().empty());
    shutting_down = false;

    LogCapture logs;
    desktop::cleanup_display_monitor();
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayMonitor] Cleanup completed"), 1u);
    // The platform's watch ended: later notices go unnoticed.
    EXPECT_FALSE(sim->display_events->watching());
    EXPECT_FALSE(sim->display_events->display_changed());
    desktop::on_display_config_changed();  // a notice already on its way
    EXPECT_TRUE(events().empty());
    // A second clean-up (nothing left) only logs the completion again.
    desktop::cleanup_display_monitor();
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayMonitor] Cleanup completed"), 2u);
}

TEST(DisplayEventLimiter, ConcurrentCallersAcceptOneEventPerPeriod) {
    desktop::EventLimiter limiter;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (!desktop::should_skip(limiter, 1000, "Display", 5000)) ++accepted;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace brimvale::testing
