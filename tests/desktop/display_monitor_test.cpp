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
        monitor.start_display_monitor(recording_ops(emitted, dispatched));
    }
    // The platform's notices no longer reach this test's monitor.
    void TearDown() override { sim->display_events->stop(); }

    // Ops on the test's clock, debounce and shutdown flag that record the
    // emitted events in `into_emitted` and the warm-ups in `into_dispatched`.
    desktop::DisplayMonitorOps recording_ops(std::vector<std::string>& into_emitted,
                                             std::vector<std::string>& into_dispatched) {
        desktop::DisplayMonitorOps ops;
        ops.now_millis = [this] { return now.load(); };
        ops.debounce_ms = [this] { return debounce.load(); };
        ops.shutting_down = [this] { return shutting_down.load(); };
        ops.emit = [this, &into_emitted](const std::string& event, const json& payload) {
            std::lock_guard hold(lock);
            into_emitted.push_back(event + " " + payload.dump());
        };
        ops.dispatch_display_change = [this, &into_dispatched](const std::string& reason) {
            std::lock_guard hold(lock);
            into_dispatched.push_back(reason);
        };
        return ops;
    }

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
    // The monitor under test, started on the simulated notices.
    desktop::DisplayMonitor monitor;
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
    monitor.cleanup_display_monitor();
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayMonitor] Cleanup completed"), 1u);
    // The platform's watch ended: later notices go unnoticed.
    EXPECT_FALSE(sim->display_events->watching());
    EXPECT_FALSE(sim->display_events->display_changed());
    monitor.on_display_config_changed();  // a notice already on its way
    EXPECT_TRUE(events().empty());
    // A second clean-up (nothing left) only logs the completion again.
    monitor.cleanup_display_monitor();
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayMonitor] Cleanup completed"), 2u);
}

// Each monitor keeps its own ops and limiters: a second monitor's event
// passes at the same instant as the first one's, and its clean-up leaves the
// first monitor handling events with its ops.
TEST_F(DisplayMonitorTest, TwoMonitorsKeepTheirOwnOpsAndLimiters) {
    std::vector<std::string> other_emitted;
    std::vector<std::string> other_dispatched;
    desktop::DisplayMonitor other;
    other.start_display_monitor(recording_ops(other_emitted, other_dispatched));  // the notices now reach `other`

    EXPECT_TRUE(sim->display_events->display_changed());
    monitor.on_display_config_changed();
    EXPECT_EQ(events(), (std::vector<std::string>{R"(display-config-changed {"detected":true})"}));
    EXPECT_EQ(other_emitted, (std::vector<std::string>{R"(display-config-changed {"detected":true})"}));

    other.cleanup_display_monitor();
    monitor.on_device_changed("connected");
    other.on_device_changed("connected");
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(dispatched, (std::vector<std::string>{"Display change", "Device change"}));
    EXPECT_EQ(other_dispatched, (std::vector<std::string>{"Display change"}));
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
