#pragma once
// Fixtures of the hotkey tests: a fake clock whose sleeps advance time and
// play a scripted key timeline on the simulated keyboard, a keyboard that can
// report keys down again at the stop instant, captured log lines and events,
// and the push-to-talk actions read back as the recording calls they stand for.

#include "app/app_handle.hpp"
#include "app/events.hpp"
#include "hotkeys/hotkey_clock.hpp"
#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "log/log_backend.hpp"
#include "platform/sim/sim_keyboard.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "shell/sim_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brimvale::hotkeys::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One scripted key change, at a time in ms since the clock started.
struct KeyAt {
    std::int64_t at_ms;
    std::string key;
    bool down;
};

// Keys pressed together at one instant and released together later.
inline std::vector<KeyAt> chord(std::int64_t down_ms, std::int64_t up_ms, std::vector<std::string> keys) {
    std::vector<KeyAt> out;
    for (const auto& k : keys) out.push_back({down_ms, k, true});
    for (const auto& k : keys) out.push_back({up_ms, k, false});
    return out;
}

class FakeClock final : public HotkeyClock {
public:
    static constexpr std::uint64_t kWallOrigin = 1'700'000'000'000;  // an ordinary wall-clock time

    TimePoint now() override { return TimePoint{} + 1h + elapsed_; }
    std::uint64_t unix_time_ms() override {
        return kWallOrigin + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
    }
    void sleep(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        elapsed_ += d;
        if (on_sleep) on_sleep();
    }
    std::int64_t elapsed_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count(); }
    // Back to time 0 with no sleeps recorded.
    void reset() {
        elapsed_ = {};
        sleeps.clear();
        on_sleep = nullptr;
    }
    // Moves time without a sleep (a machine that slept between two polls).
    void jump(std::chrono::milliseconds d) { elapsed_ += d; }

    std::function<void()> on_sleep;
    std::vector<std::chrono::milliseconds> sleeps;

private:
    std::chrono::nanoseconds elapsed_{0};
};

// The simulated keyboard, optionally reporting `bounce_keys` down on a second
// read at the same instant: the stop-instant read of a combination that the
// system reported released although it is still held.
class BouncingKeyboard final : public platform::KeyboardState {
public:
    BouncingKeyboard(std::shared_ptr<platform::sim::SimKeyboard> inner, FakeClock* clock)
        : inner_(std::move(inner)), clock_(clock) {}
    platform::Result<platform::KeySnapshot> snapshot() override { return read(true); }
    // As on X11: the mouse buttons read up.
    platform::Result<platform::KeySnapshot> snapshot_keys() override {
        ++key_only_reads;
        return read(false);
    }
    // With input_waits set, waits for input as the X server's notices would
    // end one, on fake time: in 1 ms steps until a key changed since the last
    // read or the limit passed. Without it the keyboard cannot tell.
    InputWait wait_for_input(std::chrono::milliseconds limit) override {
        if (!input_waits) return InputWait::Unsupported;
        ++waits;
        for (auto waited = 0ms; waited < limit; waited += 1ms) {
            if (const auto w = inner_->wait_for_input(0ms); w != InputWait::TimedOut) return w;
            clock_->sleep(1ms);
        }
        return inner_->wait_for_input(0ms);
    }
    void wake_waiter() override { inner_->wake_waiter(); }
    bool bounce = false;
    std::vector<std::string> bounce_keys;
    bool input_waits = false;
    int reads = 0;
    int key_only_reads = 0;
    int waits = 0;

private:
    platform::Result<platform::KeySnapshot> read(bool with_buttons) {
        ++reads;
        auto snap = inner_->snapshot();
        if (snap && !with_buttons) {
            for (const char* button : {"middlemouse", "mouse4", "mouse5"}) {
                for (auto i : platform::resolve_key_word(button)) snap->set_down(i, false);
            }
        }
        const auto now = clock_->now();
        if (snap && bounce && now == last_read_) {
            for (const auto& k : bounce_keys) {
                for (auto i : platform::resolve_key_word(k)) snap->set_down(i, true);
            }
        }
        last_read_ = now;
        return snap;
    }

    std::shared_ptr<platform::sim::SimKeyboard> inner_;
    FakeClock* clock_;
    HotkeyClock::TimePoint last_read_{};
};

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

class CapturingLog final : public log::Backend {
public:
    bool enabled(log::Level) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard g(lock_);
        lines_.push_back({level, std::string(target), std::string(message)});
    }
    std::vector<LogLine> lines() const {
        std::lock_guard g(lock_);
        return lines_;
    }
    // Lines containing `needle`.
    std::vector<LogLine> matching(std::string_view needle) const {
        std::vector<LogLine> out;
        for (auto& l : lines()) {
            if (l.message.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
};

struct SeenEvent {
    std::string name;
    Json payload;
    std::int64_t at_ms;
};

// What the poller's actions asked of the recording core, in order.
struct RecordingCalls {
    std::vector<std::string> calls;  // "start", "stop", "cancel", "keep_warm"
    std::vector<dictation_value::StartRequest> start_params;
    std::int64_t count(const std::string& c) const { return std::count(calls.begin(), calls.end(), c); }
};

// A fresh hotkeys' state at each set-up (`hotkeys_`), the settings reset and
// the captures in place; undoes the process-wide parts at the end.
class HotkeyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        hotkeys_.emplace();
        settings_cache::reset_for_testing();
        settings_cache::set_wizard_active(false);
        clock_.reset();
        events_.clear();
        calls_ = {};
        log_ = std::make_shared<CapturingLog>();
        log::install_backend(log_);
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        shell_->add_event_tap([this](const std::string& name, const Json& payload) {
            std::lock_guard g(events_lock_);
            events_.push_back({name, payload, clock_.elapsed_ms()});
        });
        actions_ = std::make_shared<PttActions>();
        defer_starts_ = false;
        deferred_.clear();
    }

    void TearDown() override {
        app::install_shell(nullptr);
        log::install_backend(nullptr);
        settings_cache::reset_for_testing();
        settings_cache::set_wizard_active(false);
    }

    // Takes the actions the poller handed out so far and notes the calls
    // they stand for in calls_ (a start opens keep-warm, then starts). A
    // start also runs start_result when set: at once, or kept in deferred_
    // while defer_starts_ is set (a start that runs late).
    void take_actions() {
        for (auto& action : actions_->take_queued()) {
            if (const auto* start = std::get_if<dictation_value::StartRequest>(&action)) {
                calls_.calls.push_back("keep_warm");
                calls_.calls.push_back("start");
                calls_.start_params.push_back(*start);
                if (!start_result) continue;
                auto run = [this, request = *start] { (void)start_result(request); };
                if (defer_starts_) deferred_.push_back(run);
                else run();
            } else if (std::holds_alternative<StopRecording>(action)) {
                calls_.calls.push_back("stop");
            } else {
                calls_.calls.push_back("cancel");
            }
        }
    }

    void set_setting(const std::string& key, Json value) { settings_cache::apply_setting_overrides({{key, std::move(value)}}); }

    std::vector<SeenEvent> events() {
        std::lock_guard g(events_lock_);
        return events_;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.name);
        return out;
    }
    std::vector<SeenEvent> events_named(const std::string& name) {
        std::vector<SeenEvent> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }

    std::optional<HotkeyState> hotkeys_;
    // Where the poller and the key capture send their events: the
    // shell the set-up installs, whose tap fills events_.
    ShellEvents shell_events_;
    FakeClock clock_;
    std::shared_ptr<CapturingLog> log_;
    std::unique_ptr<shell::SimShell> shell_;
    std::mutex events_lock_;
    std::vector<SeenEvent> events_;
    RecordingCalls calls_;
    std::function<AppResult<Json>(const dictation_value::StartRequest&)> start_result;
    bool defer_starts_ = false;
    std::vector<std::function<void()>> deferred_;
    // Where the poller under test hands its actions.
    std::shared_ptr<PttActions> actions_;
};

}  // namespace brimvale::hotkeys::test
