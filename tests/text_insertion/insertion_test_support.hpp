#pragma once
// Fixtures of the text-insertion tests: the simulated platform with an
// "Editor" window in front, a fake clock whose sleeps only record and advance
// time and a fresh insertion tracker on it, a fresh hotkeys' state, captured
// log lines and events, and clean process-wide state.

#include "app/app_handle.hpp"
#include "app/events.hpp"
#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log_backend.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/sim_shell.hpp"
#include "support/event_recorder.hpp"
#include "desktop/global_hotkeys.hpp"
#include "text_insertion/insertion_tracker.hpp"
#include "text_insertion/insertion_types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::text_insertion::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class FakeClock final : public InsertionClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard g(lock_);
        return std::chrono::steady_clock::time_point{} + 1h + elapsed_;
    }
    double unix_time_secs() override {
        std::lock_guard g(lock_);
        return 1'700'000'000.0 + std::chrono::duration<double>(elapsed_).count();
    }
    void sleep(std::chrono::milliseconds d) override {
        std::function<void(std::chrono::milliseconds)> hook;
        {
            std::lock_guard g(lock_);
            sleeps_.push_back(d);
            elapsed_ += d;
            hook = on_sleep;
        }
        if (hook) hook(d);
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard g(lock_);
        elapsed_ += d;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard g(lock_);
        return sleeps_;
    }
    void clear_sleeps() {
        std::lock_guard g(lock_);
        sleeps_.clear();
    }
    // Runs after each sleep, without the lock (a test changes the world there).
    std::function<void(std::chrono::milliseconds)> on_sleep;

private:
    mutable std::mutex lock_;
    std::chrono::nanoseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
};

struct LogLine {
    log::Level level;
    std::string message;
};

class CapturingLog final : public log::Backend {
public:
    bool enabled(log::Level) const override { return true; }
    void write(log::Level level, std::string_view, std::string_view message) override {
        std::lock_guard g(lock_);
        lines_.push_back({level, std::string(message)});
    }
    std::vector<LogLine> matching(std::string_view needle) const {
        std::lock_guard g(lock_);
        std::vector<LogLine> out;
        for (const auto& l : lines_) {
            if (l.message.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    bool has(std::string_view needle) const { return !matching(needle).empty(); }

private:
    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
};

using brimvale::test::SeenEvent;

class InsertionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings_cache::reset_for_testing();
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        platform_ = platform::sim::make_sim_platform(&sim_, options);
        platform::install_platform(platform_);
        editor_ = sim_->editor_window;
        log_ = std::make_shared<CapturingLog>();
        log::install_backend(log_);
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        recorded_.attach(*shell_);
        shortcuts_ = std::make_shared<shell::SimGlobalShortcuts>(app::run_here_or_on_ui_thread);
        shell::install_global_shortcuts(shortcuts_);
    }

    void TearDown() override {
        shell::install_global_shortcuts(nullptr);
        app::install_shell(nullptr);
        log::install_backend(nullptr);
        settings_cache::reset_for_testing();
    }

    void set_setting(const std::string& key, Json value) { settings_cache::apply_setting_overrides({{key, std::move(value)}}); }

    std::vector<SeenEvent> events_named(const std::string& name) { return recorded_.named(name); }

    std::string typed(platform::WindowId w) const { return sim_->windows->typed(w); }

    // Key events of one word ("backspace", "enter") injected so far.
    std::size_t key_downs(const std::string& word) const {
        std::size_t n = 0;
        for (const auto& e : sim_->input->events()) {
            if (e.kind == platform::sim::InjectedEvent::Kind::KeyDown && e.key == word) ++n;
        }
        return n;
    }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<platform::Platform> platform_;
    platform::WindowId editor_ = 0;
    FakeClock clock_;
    // Where the insertions report: the shell the set-up installs, which
    // `recorded_` reads.
    ShellEvents events_;
    // The insertion's tracker of typed segments, fresh for each test, on the
    // fake clock: every insertion the test runs is handed both.
    InsertionTracker tracker_{clock_, events_};
    // The hotkeys' state every insertion and shortcut the test runs is
    // handed, fresh for each test.
    hotkeys::HotkeyState hotkeys_;
    std::shared_ptr<CapturingLog> log_;
    std::unique_ptr<shell::SimShell> shell_;
    std::shared_ptr<shell::SimGlobalShortcuts> shortcuts_;
    brimvale::test::EventRecorder recorded_;
};

}  // namespace brimvale::text_insertion::test
