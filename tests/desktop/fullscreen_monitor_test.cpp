#include "desktop/fullscreen_monitor.hpp"

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/sim_shell.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace brimvale::testing {
namespace {

using desktop::ScreenRect;
using platform::WindowPlacement;

const ScreenRect kLeft{0, 0, 1920, 1080};
const ScreenRect kRight{1920, 0, 3840, 1080};

TEST(FullscreenRule, AWindowCoversItsMonitorWhenShownWholeAndFrameless) {
    struct Case {
        const char* name;
        WindowPlacement window;
        ScreenRect monitor;
        bool covers;
    };
    const std::vector<Case> cases = {
        {"frameless, exactly the monitor", {0, 0, 1920, 1080, true, false, false}, kLeft, true},
        {"larger than the monitor", {-5, -5, 1930, 1090, true, false, false}, kLeft, true},
        {"minimised", {0, 0, 1920, 1080, false, false, true}, kLeft, false},
        {"framed (a maximised window)", {0, 0, 1920, 1080, true, true, false}, kLeft, false},
        {"framed but shown full-screen", {0, 0, 1920, 1080, true, true, true}, kLeft, true},
        {"one pixel short", {0, 0, 1919, 1080, true, false, true}, kLeft, false},
        {"on the other monitor", {1920, 0, 1920, 1080, true, false, true}, kLeft, false},
        {"the other monitor asked about", {1920, 0, 1920, 1080, true, false, true}, kRight, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::covers_monitor_fullscreen(c.window, c.monitor, {kLeft, kRight}), c.covers);
    }
    EXPECT_FALSE(desktop::covers_monitor_fullscreen({0, 0, 1920, 1080, true, false, true}, kLeft, {}));
}

// The bar ("main") in the simulated shell on the left of two monitors, and
// foreign windows on the simulated desktop.
class FullscreenMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        shell = shell::create_sim_shell();
        ASSERT_TRUE(shell->set_monitors(
            {shell::MonitorInfo{.name = "LEFT", .position = {0, 0}, .size = {1920, 1080}, .work_area = {0, 0, 1920, 1040}},
             shell::MonitorInfo{.name = "RIGHT", .position = {1920, 0}, .size = {1920, 1080},
                                .work_area = {1920, 0, 3840, 1040}}}));
        page_context::WindowConfig bar;
        bar.label = "main";
        bar.width = 400;
        bar.height = 60;
        bar.x = 760;
        bar.y = 980;
        ASSERT_TRUE(shell->create_window(bar));
        app::install_shell(shell.get());
        recorder.attach(*shell);
        game = sim->windows->add_window("Game", "game");
    }
    void TearDown() override { app::install_shell(nullptr); }

    bool answer() { return fullscreen_.is_fullscreen_on_same_monitor("main"); }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<shell::SimShell> shell;
    test::EventRecorder recorder;
    platform::WindowId game = 0;
    // Where the monitor records the foreign foreground window.
    hotkeys::HotkeyState hotkeys_;
    // The monitor answer() asks, fresh for each test.
    desktop::FullscreenMonitor fullscreen_{hotkeys_};
};

TEST_F(FullscreenMonitorTest, FullScreenWindowCountsUntilMinimisedEvenAfterLosingTheFocus) {
    EXPECT_FALSE(answer());
    ASSERT_TRUE(sim->windows->set_fullscreen(game, true));
    ASSERT_TRUE(sim->windows->set_foreground(game));
    EXPECT_TRUE(answer());
    // The user clicks the bar: the remembered window still covers the monitor.
    ASSERT_TRUE(sim->windows->set_foreground(sim->editor_window));
    EXPECT_TRUE(answer());
    ASSERT_TRUE(sim->windows->set_minimised(game, true));
    EXPECT_FALSE(answer());
    // Forgotten: shown again without the focus, it no longer counts.
    ASSERT_TRUE(sim->windows->set_minimised(game, false));
    EXPECT_FALSE(answer());
    EXPECT_FALSE(fullscreen_.is_fullscreen_on_same_monitor("no-such-window"));
}

TEST_F(FullscreenMonitorTest, FullScreenOnTheOtherMonitorDoesNotCount) {
    ASSERT_TRUE(sim->windows->set_placement(game, {1920, 0, 1920, 1080, true, false, true}));
    ASSERT_TRUE(sim->windows->set_foreground(game));
    EXPECT_FALSE(answer());
    ASSERT_TRUE(sim->windows->set_placement(game, {0, 0, 1920, 1080, true, false, true}));
    EXPECT_TRUE(answer());
}

TEST_F(FullscreenMonitorTest, MonitorEmitsChangesOnlyAndRecordsTheForeignTarget) {
    commands::own_main_hwnd().store(*shell->native_window("main"));
    desktop::FullscreenMonitor monitor(hotkeys_);
    ASSERT_TRUE(sim->windows->set_foreground(game));
    monitor.tick();
    EXPECT_EQ(hotkeys_.last_target_hwnd(), static_cast<std::int64_t>(game));
    ASSERT_TRUE(sim->windows->set_fullscreen(game, true));
    monitor.tick();
    monitor.tick();
    ASSERT_TRUE(sim->windows->set_minimised(game, true));
    monitor.tick();
    ASSERT_TRUE(test::eventually([&] { return recorder.named("bv:fullscreen_changed").size() >= 2; }));
    const auto changes = recorder.named("bv:fullscreen_changed");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].payload, true);
    EXPECT_EQ(changes[1].payload, false);
    commands::own_main_hwnd().store(0);
}

// Between cycles the monitor sleeps until one of the windows it watches
// changes: the foreign foreground and the remembered full-screen window, and
// with either the bar, whose monitor then decides. With nothing foreign (no
// window or the bar in front) it watches nothing and only a focus change
// wakes it.
TEST_F(FullscreenMonitorTest, MonitorWatchesTheWindowsTheAnswerDependsOn) {
    const platform::WindowId bar = *shell->native_window("main");
    commands::own_main_hwnd().store(bar);
    const platform::WindowId editor = sim->editor_window;
    desktop::FullscreenMonitor monitor(hotkeys_);
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<platform::WindowId> watched;
    };
    const std::vector<Step> steps = {
        {"a foreign window in front", [&] { ASSERT_TRUE(sim->windows->set_foreground(editor)); }, {editor, bar}},
        {"nobody in front", [&] { ASSERT_TRUE(sim->windows->set_foreground(0)); }, {}},
        {"a full-screen game in front",
         [&] {
             ASSERT_TRUE(sim->windows->set_fullscreen(game, true));
             ASSERT_TRUE(sim->windows->set_foreground(game));
         },
         {game, bar}},
        {"the focus gone, the game remembered", [&] { ASSERT_TRUE(sim->windows->set_foreground(0)); }, {game, bar}},
        {"another window in front of the game", [&] { ASSERT_TRUE(sim->windows->set_foreground(editor)); },
         {editor, game, bar}},
        {"the game minimised and forgotten", [&] { ASSERT_TRUE(sim->windows->set_minimised(game, true)); },
         {editor, bar}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        monitor.tick();
        EXPECT_EQ(monitor.watched(), step.watched);
    }
    commands::own_main_hwnd().store(0);
}

// Each monitor remembers the full-screen window it found: a second monitor
// that never saw the game in front does not count it once the focus left it.
TEST_F(FullscreenMonitorTest, EachMonitorRemembersItsOwnFullScreenWindow) {
    hotkeys::HotkeyState other_hotkeys;
    desktop::FullscreenMonitor other(other_hotkeys);
    ASSERT_TRUE(sim->windows->set_fullscreen(game, true));
    ASSERT_TRUE(sim->windows->set_foreground(game));
    EXPECT_TRUE(answer());
    ASSERT_TRUE(sim->windows->set_foreground(sim->editor_window));
    EXPECT_TRUE(answer());
    EXPECT_FALSE(other.is_fullscreen_on_same_monitor("main"));
    // Forgetting it in one monitor leaves the other's memory alone.
    EXPECT_TRUE(answer());
}

// Each monitor starts over the state it was built with: a second monitor
// started after the first runs a thread of its own and records the
// foreground window in its own hotkeys' state.
TEST(FullscreenMonitorStart, EachMonitorStartsItsOwnThreadOverItsOwnState) {
    std::shared_ptr<platform::sim::SimPlatform> sim;
    platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
    const platform::WindowId game = sim->windows->add_window("Game", "game");
    ASSERT_TRUE(sim->windows->set_foreground(game));
    // Never destroyed, as the monitors and their states: a started monitor's
    // thread runs until the process ends and queues its cycles on this
    // shell's UI thread.
    auto& ui = *shell::create_sim_shell().release();
    app::install_shell(&ui);
    std::thread([&ui] { ui.run(); }).detach();
    auto& first_hotkeys = *new hotkeys::HotkeyState;
    auto& second_hotkeys = *new hotkeys::HotkeyState;
    auto& first = *new desktop::FullscreenMonitor(first_hotkeys);
    auto& second = *new desktop::FullscreenMonitor(second_hotkeys);

    first.start_fullscreen_monitor();
    second.start_fullscreen_monitor();
    const auto target = static_cast<std::int64_t>(game);
    ASSERT_TRUE(test::eventually([&] {
        return first_hotkeys.last_target_hwnd() == target && second_hotkeys.last_target_hwnd() == target;
    }));
    // Both threads keep following the focus.
    ASSERT_TRUE(sim->windows->set_foreground(sim->editor_window));
    const auto editor = static_cast<std::int64_t>(sim->editor_window);
    EXPECT_TRUE(test::eventually([&] {
        return first_hotkeys.last_target_hwnd() == editor && second_hotkeys.last_target_hwnd() == editor;
    }));
}

// The screen watch: the interface hears when nobody can see the screen and
// when it is seen again, once per change; a lock nobody can tell about is no
// lock, and a stopped watch tells nothing more.
TEST_F(FullscreenMonitorTest, ScreenUnseenFollowsTheSaverAndTheLock) {
    using platform::ScreenState;
    desktop::FullscreenMonitor monitor(hotkeys_);
    monitor.watch_screen();
    ASSERT_TRUE(sim->screen->watching());
    struct Step {
        const char* name;
        ScreenState state;
        bool unseen;
    };
    const std::vector<Step> steps = {
        {"lock unknown, saver off", {false, std::nullopt}, false},
        {"saver on", {true, std::nullopt}, true},
        {"saver on, session locked", {true, true}, true},
        {"saver off, still locked", {false, true}, true},
        {"unlocked", {false, false}, false},
        {"lock unknown again", {false, std::nullopt}, false},
        {"locked, saver off", {false, true}, true},
        {"saver on while locked", {true, true}, true},
        {"all clear", {false, false}, false},
    };
    std::vector<bool> told;
    bool last = false;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sim->screen->set_state(step.state);
        EXPECT_EQ(monitor.screen_unseen(), step.unseen);
        if (step.unseen != last) told.push_back(step.unseen);
        last = step.unseen;
    }
    ASSERT_TRUE(test::eventually([&] { return recorder.named("bv:screen_unseen").size() >= told.size(); }));
    const auto events = recorder.named("bv:screen_unseen");
    ASSERT_EQ(events.size(), told.size());
    for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(events[i].payload, told[i]) << "change " << i;

    monitor.stop_screen_watch();
    EXPECT_FALSE(sim->screen->watching());
    sim->screen->set_state({true, std::nullopt});
    EXPECT_FALSE(monitor.screen_unseen());
    EXPECT_EQ(recorder.named("bv:screen_unseen").size(), told.size());
}

// A screen already unseen at the start is told at once.
TEST_F(FullscreenMonitorTest, ScreenUnseenAtTheStartIsToldAtOnce) {
    sim->screen->set_state({false, true});
    desktop::FullscreenMonitor monitor(hotkeys_);
    monitor.watch_screen();
    EXPECT_TRUE(monitor.screen_unseen());
    ASSERT_TRUE(test::eventually([&] { return !recorder.named("bv:screen_unseen").empty(); }));
    EXPECT_EQ(recorder.named("bv:screen_unseen").front().payload, true);
    monitor.stop_screen_watch();
}

}  // namespace
}  // namespace brimvale::testing
