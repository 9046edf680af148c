#pragma once
// Shared set-up of the cloud-service tests: the simulated platform (its
// credential store is empty, so keys come from the settings overrides), a
// clean settings cache, a retry clock that records its waits and returns at
// once (the tests hand it to the requests they make), and the captured log,
// which every test that uses a key searches.

#include "engine/http/http_common.hpp"
#include "engine/api_engines/service_origins.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::testing {

class RecordingRetryClock final : public engine::http::RetryClock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return wall_; }
    bool sleep_for(std::chrono::milliseconds delay, std::stop_token) override {
        std::lock_guard hold(lock_);
        sleeps_.push_back(delay);
        return true;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard hold(lock_);
        return sleeps_;
    }
    // The wall clock reads a whole second plus `nanos`.
    void set_subsecond_nanos(std::int64_t nanos) {
        wall_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(nanos));
    }

private:
    mutable std::mutex lock_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        platform::install_platform(platform::sim::make_sim_platform(&sim_, options));
        settings_cache::reset_for_testing();
        clock_ = std::make_shared<RecordingRetryClock>();
    }
    void TearDown() override {
        settings_cache::reset_for_testing();
    }

    static void set(const std::vector<std::pair<std::string, nlohmann::json>>& values) {
        settings_cache::apply_setting_overrides(values);
    }
    static void use_origins(const std::string& openai, const std::string& yandex) {
        engine::api_engines::set_cloud_endpoints({openai, yandex});
    }
    // Fails the test when any captured log line holds `secret`.
    void expect_not_logged(const std::string& secret) const {
        for (const auto& r : log_.records()) {
            EXPECT_EQ(r.message.find(secret), std::string::npos) << "logged: " << r.message;
        }
    }

    LogCapture log_;
    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<RecordingRetryClock> clock_;
};

}  // namespace brimvale::testing
