#pragma once
// The set-up of the voice-command tests: the simulated desktop, fresh
// settings and command cache, and a fake time whose sleeps are recorded and
// move it on at once.

#include "engine/voice_commands/voice_command_time.hpp"
#include "engine/voice_commands/voice_commands_cache.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::engine::voice_commands::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits, recorded in order; the monotonic and wall clocks advance by each.
class FakeVoiceTime {
public:
    FakeVoiceTime(std::chrono::system_clock::time_point wall_start, std::chrono::seconds utc_offset)
        : wall_(wall_start), offset_(utc_offset) {}

    VoiceCommandTime time() {
        return VoiceCommandTime{[this] { return now(); },
                                [this](std::chrono::milliseconds d) { sleep(d); },
                                history::LocalClock{[this] { return wall(); }, [this](history::TimePoint) { return offset_; }}};
    }
    std::chrono::steady_clock::time_point now() {
        std::lock_guard guard(lock_);
        return steady_;
    }
    history::TimePoint wall() {
        std::lock_guard guard(lock_);
        return wall_;
    }
    void sleep(std::chrono::milliseconds d) {
        std::lock_guard guard(lock_);
        sleeps_.push_back(d);
        steady_ += d;
        wall_ += d;
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard guard(lock_);
        return sleeps_;
    }

private:
    std::mutex lock_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(5)};
    history::TimePoint wall_;
    std::chrono::seconds offset_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// A fixed noon in UTC (15 January 2026), so dates in audit lines and the
// day boundary do not depend on when the tests run.
inline const std::chrono::system_clock::time_point kNoonUtc =
    std::chrono::system_clock::time_point(std::chrono::seconds(1768478400));

class VoiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform_ = platform::sim::make_sim_platform(&sim_);
        platform::install_platform(platform_);
        settings_cache::reset_for_testing();
        drop_voice_commands_cache();
    }
    void TearDown() override {
        settings_cache::reset_for_testing();
        drop_voice_commands_cache();
    }

    static void set(const std::string& key, json value) { settings_cache::apply_setting_overrides({{key, std::move(value)}}); }

    // The injected keys and texts in the form of the simulation's state.
    std::vector<std::string> injected() const {
        std::vector<std::string> out;
        for (const auto& e : sim_->input->events()) {
            switch (e.kind) {
                case platform::sim::InjectedEvent::Kind::KeyDown: out.push_back("down " + e.key); break;
                case platform::sim::InjectedEvent::Kind::KeyUp: out.push_back("up " + e.key); break;
                case platform::sim::InjectedEvent::Kind::Text: out.push_back("text " + e.text); break;
            }
        }
        return out;
    }

    std::vector<std::string> spawned() const {
        std::vector<std::string> out;
        for (const auto& p : sim_->programs->spawned()) out.push_back(p.program);
        return out;
    }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<platform::Platform> platform_;
    FakeVoiceTime fake_{kNoonUtc, 3h};
    // The time the voice commands under test are handed: `fake_`'s.
    const VoiceCommandTime time_ = fake_.time();
};

}  // namespace brimvale::engine::voice_commands::test
