// Clicks on the simulated tray icon and its menu, on the simulated shell and
// platform, and the windows the back end opens.

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "desktop/backend_windows.hpp"
#include "desktop/display_monitor.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "startup/subsystem_wiring.hpp"
#include "desktop/tray/tray_actions.hpp"
#include "desktop/tray/tray_clock.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "desktop/tray/tray_wiring.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/platform.hpp"
#include "platform/file_system.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_flags.hpp"
#include "shell/sim_shell.hpp"
#include "support/log_capture.hpp"
#include "support/model_fakes.hpp"
#include "support/history_fakes.hpp"
#include "support/recorder_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace desktop::tray;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kTray(kTrayId);

// Builds the tray on a simulated platform and shell and runs the shell's loop on a second thread,
// while the test body clicks from its own. A tap copies the events it hears into `events`, guarded
// by `mutex`; tests read them through wait_for() and count(). What a click changes elsewhere, such
// as a window or the settings file, is polled with eventually().
class TrayActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        settings_cache::reset_for_testing();
        settings_cache::set_e2e_mode(true);
        // A missing language gives Russian labels, so English is on disk before the first menu is
        // built. The file is written before the reload, which brings it into the cache.
        write_settings(R"({"language": "en", "theme": "light"})");
        settings_cache::reload_settings_cache();
        set_tray_menu_sources_for_testing({[] { return json::array(); },
                                           []() -> AppResult<json> {
                                               return json{{"devices", json::array({{{"name", "Desk: Mic"},
                                                                                     {"is_default", false}},
                                                                                    {{"name", "Built-in"},
                                                                                     {"is_default", true}}})}};
                                           }});
        // Delayed tasks are only collected. No test runs them, so work the tray hands to this
        // timer never happens here.
        set_tray_timer_for_testing([this](auto, std::function<void()> task) {
            std::lock_guard lock(mutex);
            timers.push_back(std::move(task));
        });
        reset_tray_icon_state_for_testing();

        shell = shell::create_sim_shell();
        // The shell and the tray host must both be in place before build_tray is called. The
        // installed shell is a raw pointer into `shell`, so TearDown has to clear it before the
        // fixture frees the object.
        app::install_shell(shell.get());
        tray = std::shared_ptr<shell::SimTrayHost>(shell::make_sim_tray_host());
        install_tray_host(tray);
        ASSERT_TRUE(
            build_tray(handlers_, neutral_model_backend(), engine::audio::recorder(), last_transcript_, services));
        // Added after build_tray, so events sent while it ran are not in `events`. The callback
        // may come on the loop thread, hence the lock and the wake-up for wait_for().
        tap = shell->add_event_tap([this](const std::string& event, const json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
            changed.notify_all();
        });
        // run() holds its thread until exit() is called, so it gets one of its own and the test
        // body stays free to click and wait.
        loop = std::thread([this] { shell->run(); });
    }
    // The loop is ended and joined first, so that nothing on its thread still uses the shell, the
    // tray host or the fixture's members. Only then are the tap and the hooks that hold `this`
    // removed and the global pointers cleared. The settings file goes before the cache is reset,
    // so no later load picks up this test's choices.
    void TearDown() override {
        shell->exit(0);
        loop.join();
        shell->remove_event_tap(tap);
        install_tray_host(nullptr);
        app::install_shell(nullptr);
        set_tray_timer_for_testing(nullptr);
        set_tray_menu_sources_for_testing({});
        settings_cache::set_e2e_mode(false);
        fs::remove(settings_cache::settings_path());
        settings_cache::reset_for_testing();
    }

    // The folder may not exist yet. The stream is a temporary, closed at the end of its statement,
    // so the text is in the file when this returns.
    static void write_settings(const std::string& text) {
        fs::create_directories(settings_cache::settings_path().parent_path());
        std::ofstream(settings_cache::settings_path()) << text;
    }
    // Reads the file and not the cache, so a check on it proves the setting was saved. A failed
    // read gives a null value, on which ["key"] yields null: the comparison fails and nothing
    // throws.
    static json settings_on_disk() { return settings_cache::read_settings_object_from_disk().value_or(json()); }

    void click(const std::string& item) {
        ASSERT_TRUE(tray->click_item(kTray, item));
    }
    // Waits for `event` and answers its payload (discarded when it never came).
    json wait_for(const std::string& event, std::chrono::milliseconds timeout = 10s) {
        // The whole list is searched at each wake-up, so an event that came before the call counts
        // too. The first match wins: after a second event of the same name this still answers the
        // first payload, so tests of a repeat use count() or the disk instead.
        std::unique_lock lock(mutex);
        // Not null, because some events carry null: a timeout must not compare equal to
        // json(nullptr).
        json found = json::value_t::discarded;
        changed.wait_for(lock, timeout, [&] {
            for (const auto& [name, payload] : events) {
                if (name == event) {
                    found = payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Answers at once, without waiting. To check that an event came, call it inside eventually();
    // on its own it suits checks that none has come.
    std::size_t count(const std::string& event) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == event; }));
    }
    // Polls up to 500 times, 10 ms apart, so about 5 s, then tries once more and answers that
    // result. The condition can run many times, so it must not change anything.
    template <typename Condition>
    static bool eventually(Condition condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }
    // A snapshot by value: call it again after a click. It dereferences the host's answer
    // unchecked, so the icon must exist, as it does once SetUp has passed.
    shell::SimTrayHost::IconState shown() { return *tray->icon_state(kTray); }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<shell::SimShell> shell;
    std::shared_ptr<shell::SimTrayHost> tray;
    std::thread loop;
    std::uint64_t tap = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::function<void()>> timers;
    std::atomic<int> exits{0};
    // The program's shell services, with the quit counted instead of done.
    text_insertion::MachineInsertionClock insertion_clock_;
    engine::delivery::LastTranscript last_transcript_;
    // The table the profile switch is routed through.
    engine::router::EngineHandlers handlers_;
    desktop::RepeatHotkeySlot repeat_hotkey_;
    // The hotkeys' state the tray pauses, fresh for each test.
    hotkeys::HotkeyState hotkeys_;
    ShellEvents events_;
    // Members are built in the order they are declared, so the transcript, clock, hotkey slot and
    // hotkey state this is wired with must stay above it.
    const desktop::RepeatLastServices repeat_last_ = startup::wire_repeat_last(
        {.last_transcript = last_transcript_,
         .clock = insertion_clock_,
         .platform = platform::current_platform(),
         .registered = repeat_hotkey_,
         .hotkey_state = hotkeys_});
    engine::audio::SystemMute mute_;
    engine::voice_commands::audit_log::VoiceAuditLog voice_audit_;
    engine::residency::IdleWatcher idle_watcher_;
    desktop::DisplayMonitor display_monitor_;
    desktop::FullscreenMonitor fullscreen_monitor_{hotkeys_};
    engine::llm_step::LlmCancel llm_cancel_;
    engine::api_engines::llm::LocalLlm local_llm_{llm_cancel_};
    // Declared last, because its initialiser uses many of the members above; it is therefore also
    // destroyed first, before what it was wired with.
    commands::ShellServices services = [this] {
        auto wired = startup::wire_shell_services(
            {.shutdown = startup::wire_shutdown_steps({.platform = platform::current_platform(),
                                                       .mute = mute_,
                                                       .voice_audit = voice_audit_,
                                                       .idle_watcher = idle_watcher_,
                                                       .hotkey_state = hotkeys_,
                                                       .display_monitor = display_monitor_}),
             .repeat_last = repeat_last_,
             .models = neutral_model_backend(),
             .history = engine::history::history_db(),
             .recorder = engine::audio::recorder(),
             .platform = platform::current_platform(),
             .insertion_clock = insertion_clock_,
             .voice_time = engine::voice_commands::machine_voice_command_time(),
             .retry_clock = std::make_shared<engine::http::SystemRetryClock>(),
             .local_llm = local_llm_,
             .hotkey_state = hotkeys_,
             .fullscreen_monitor = fullscreen_monitor_,
             .events = events_});
        wired.exit_now = [this] { ++exits; };
        return wired;
    }();
};

TEST_F(TrayActionsTest, TrayStartsAwakeWithTooltipAndMenu) {
    const auto state = shown();
    EXPECT_EQ(state.tooltip, "Brimvale");
    EXPECT_EQ(state.icon.name, "awake");
    // 64 x 64 pixels of four bytes: 64 * 64 * 4 = 16384.
    EXPECT_EQ(state.icon.rgba.size(), 16384u);
    // The left click is taken by the bar's toggle, so it must not open the menu too.
    EXPECT_FALSE(state.menu_on_left_click);
    EXPECT_EQ(state.menu.front().id, "toggle_bar");
}

TEST_F(TrayActionsTest, SetTranslateWritesTheSettingAndTellsTheInterface) {
    click("set_translate:German");
    // Waiting for the event first matters: the disk and cache checks below read once, and rely on
    // the event being sent after the write.
    EXPECT_EQ(wait_for("settings-changed-externally"), json(nullptr));
    EXPECT_EQ(settings_on_disk()["translate_target_language"], "German");
    EXPECT_EQ(settings_on_disk()["theme"], "light");  // the rest of the file kept
    EXPECT_EQ(settings_cache::get_str("translate_target_language", ""), "German");
    // Off writes the empty text.
    click("set_translate:");
    // Polled, because wait_for() would find the event of the first click and return at once.
    EXPECT_TRUE(eventually([] { return settings_on_disk()["translate_target_language"] == ""; }));
}

TEST_F(TrayActionsTest, SetMicKeepsEverythingAfterThePrefixAndMarksTheDevice) {
    // The device name has a colon of its own: from "set_mic:Desk: Mic" the setting must get "Desk:
    // Mic", where a cut at the last colon would leave " Mic".
    click("set_mic:Desk: Mic");
    EXPECT_EQ(wait_for("bv:input_device_changed"), json("Desk: Mic"));
    EXPECT_EQ(settings_on_disk()["input_device"], "Desk: Mic");
    // The menu may be rebuilt after the event is sent, so it is polled. The mark must sit on the
    // chosen device although "Built-in" is the default.
    EXPECT_TRUE(eventually([this] {
        for (const auto& e : shown().menu) {
            if (e.label == "Microphone") return e.items.at(0).label == "● Desk: Mic" && e.items.at(1).label == "Built-in";
        }
        return false;
    }));
}

TEST_F(TrayActionsTest, SetMicMakesTheRecordersDeviceMemoryScanAgain) {
    auto& memory = engine::audio::recorder().input_device_memory();
    auto& devices = *platform::current_platform().audio;
    // Fills the memory, so that the same search after the click would be answered from it if the
    // click had not cleared it.
    ASSERT_TRUE(memory.find(devices, std::nullopt));
    LogCapture logs;
    click("set_mic:Built-in");
    EXPECT_EQ(wait_for("bv:input_device_changed"), json("Built-in"));
    ASSERT_TRUE(memory.find(devices, std::nullopt));
    EXPECT_EQ(logs.count(log::Level::Debug, "[PERF] Using cached audio device: "), 0u);
}

TEST_F(TrayActionsTest, FailedSettingsWriteStillAnnouncesTheChange) {
    auto disk = std::make_shared<platform::sim::SimFileSystem>();
    disk->fail(platform::sim::FsOp::Rename, {}, std::make_error_code(std::errc::no_space_on_device));
    platform::install_file_system(disk);
    // Takes the failing file system out when the body ends, however it ends, and so before
    // TearDown removes the settings file.
    struct Uninstall {
        ~Uninstall() { platform::install_file_system(nullptr); }
    } uninstall;
    LogCapture logs;
    click("set_mic:Built-in");
    EXPECT_EQ(wait_for("bv:input_device_changed"), json("Built-in"));
    EXPECT_TRUE(eventually([&] { return !logs.containing("Tray: persist input_device failed: Failed to rename settings file: ").empty(); }));
}

TEST_F(TrayActionsTest, SwitchModelAndToggleRecordingOnlyEmit) {
    // SetUp lists no models, so the handler has only the text after the prefix to go by.
    click("switch_model:tiny");
    EXPECT_EQ(wait_for("bv:tray_switch_model"), (json{{"model_id", "tiny"}}));
    click("toggle_recording");
    EXPECT_EQ(wait_for("bv:tray_toggle_recording"), json::object());
}

TEST_F(TrayActionsTest, PauseHotkeysFlipsTheFlagAndRefreshesTheTooltip) {
    click("pause_hotkeys");
    // Read straight after the click, without a wait: the flag, tooltip and menu must all have
    // changed before click_item returns.
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
    EXPECT_EQ(shown().tooltip, "Brimvale [⏸ Recognition paused]");
    EXPECT_EQ(shown().menu[2].label, "Resume recognition");
    click("pause_hotkeys");
    EXPECT_TRUE(hotkeys_.hotkeys_armed());
    EXPECT_EQ(shown().tooltip, "Brimvale");
}

// One click, one request to the update server: the About window it opens
// asks as it opens, so only an About window already open is asked to check.
TEST_F(TrayActionsTest, CheckUpdatesAsksOnlyAnAboutWindowAlreadyOpen) {
    click("check_updates");
    ASSERT_TRUE(eventually([this] { return shell->has_window("about"); }));
    const auto about = shell->window_state("about")->config;
    EXPECT_EQ(about.width, 480);
    EXPECT_EQ(about.height, 700);
    EXPECT_FALSE(about.resizable);
    shell->dispatch_page_event("bv:about_window_ready", nullptr, std::nullopt);
    // Nothing can be waited for when an event must not come; the pause gives a wrong one time to
    // arrive before the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count("bv:check_for_updates"), 0u);
    // With the window open the check starts at once.
    click("check_updates");
    EXPECT_TRUE(eventually([this] { return count("bv:check_for_updates") == 1; }));
}

TEST_F(TrayActionsTest, HistoryOpensTheTabNowOrWhenTheSettingsWindowIsReady) {
    click("history");
    ASSERT_TRUE(eventually([this] { return shell->has_window("settings"); }));
    EXPECT_EQ(count("bv:open_history_tab"), 0u);
    shell->dispatch_page_event("bv:settings_window_ready", nullptr, std::nullopt);
    EXPECT_EQ(wait_for("bv:open_history_tab"), json::object());
    click("history");
    // Two in total: with the window open the second click sends its event without a new ready
    // report.
    EXPECT_TRUE(eventually([this] { return count("bv:open_history_tab") == 2; }));
}

TEST_F(TrayActionsTest, BackEndWindowsTakeTheirSizesAndTheThemeBackground) {
    desktop::open_settings_window();
    desktop::open_licenses_window();
    ASSERT_TRUE(eventually([this] { return shell->has_window("settings") && shell->has_window("licenses"); }));
    const auto settings = shell->window_state("settings")->config;
    EXPECT_EQ((std::array{settings.width, settings.height, settings.min_width, settings.min_height}),
              (std::array{900, 700, 600, 400}));
    EXPECT_TRUE(settings.resizable);
    EXPECT_FALSE(settings.decorations);
    EXPECT_FALSE(settings.visible);
    EXPECT_FALSE(settings.focus);  // automated run: no focus taken
    EXPECT_EQ(settings.url, "index.html");
    EXPECT_EQ(settings.title, "Brimvale");
    EXPECT_EQ(settings.background, (std::array<std::uint8_t, 4>{248, 250, 252, 255}));
    const auto licenses = shell->window_state("licenses")->config;
    EXPECT_EQ((std::array{licenses.width, licenses.height, licenses.min_width, licenses.min_height}),
              (std::array{640, 720, 480, 480}));

    // A second request raises the window and builds no other.
    LogCapture logs;
    desktop::open_settings_window();
    EXPECT_EQ(logs.count(log::Level::Info, "Settings window already open, raising to foreground"), 1u);
    EXPECT_TRUE(shell->window_state("settings")->visible);
    EXPECT_FALSE(shell->focused_window().has_value());  // automated run: the foreground stays
}

TEST_F(TrayActionsTest, ThemeBackgroundIsAnExactMatch) {
    // Only the exact lower-case names count: "Light" and the empty text fall to dark. "system"
    // follows the desktop's preference, and with no answer from the desktop it is dark as well.
    const struct {
        std::string theme;
        std::optional<bool> desktop_light;
        desktop::Rgba colour;
    } cases[] = {
        {"light", std::nullopt, desktop::kLightThemeBackground}, {"cream", std::nullopt, desktop::kCreamThemeBackground},
        {"dark", std::nullopt, desktop::kDarkThemeBackground},   {"Light", std::nullopt, desktop::kDarkThemeBackground},
        {"", std::nullopt, desktop::kDarkThemeBackground},       {"system", true, desktop::kLightThemeBackground},
        {"system", false, desktop::kDarkThemeBackground},        {"system", std::nullopt, desktop::kDarkThemeBackground},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        settings_cache::apply_setting_overrides({{"theme", c.theme}});
        auto facts = sim->system_facts->state();
        facts.prefers_light = c.desktop_light;
        sim->system_facts->set_state(facts);
        EXPECT_EQ(desktop::theme_background_color(), c.colour);
    }
    EXPECT_EQ(desktop::kDarkThemeBackground, (desktop::Rgba{8, 12, 24, 255}));
}

TEST_F(TrayActionsTest, IconClicksToggleTheBarAndTheMiddleButtonQuits) {
    page_context::WindowConfig bar;
    bar.label = "main";
    bar.visible = false;
    bar.width = 200;
    bar.height = 60;
    ASSERT_TRUE(shell->create_window(bar));
    const auto left = shell::TrayIconEvent{shell::TrayIconEvent::Kind::Click, shell::TrayButton::Left,
                                           shell::TrayButtonState::Up, std::nullopt, std::nullopt};
    auto event = left;
    tray->click_icon(kTray, event);
    EXPECT_TRUE(shell->window_state("main")->visible);
    EXPECT_EQ(wait_for("window:shown"), json(nullptr));
    event.state = shell::TrayButtonState::Down;  // a press alone does nothing
    tray->click_icon(kTray, event);
    event = left;
    event.kind = shell::TrayIconEvent::Kind::DoubleClick;
    tray->click_icon(kTray, event);
    EXPECT_TRUE(shell->window_state("main")->visible);
    tray->click_icon(kTray, left);
    EXPECT_FALSE(shell->window_state("main")->visible);

    event = left;
    event.button = shell::TrayButton::Right;
    tray->click_icon(kTray, event);
    EXPECT_EQ(exits.load(), 0);
    event.button = shell::TrayButton::Middle;
    tray->click_icon(kTray, event);
    // One, from the middle button's release alone: the right click before it left the count at 0.
    EXPECT_EQ(exits.load(), 1);
}

TEST_F(TrayActionsTest, FollowCursorSummonsTheBarToTheFocusedWindowsMonitor) {
    ASSERT_TRUE(shell->set_monitors({{"A", {0, 0}, {1920, 1080}, 1.0, {0, 0, 1920, 1040}, true},
                                     {"B", {1920, 0}, {1280, 1024}, 1.0, {1920, 0, 3200, 1000}, false}}));
    page_context::WindowConfig bar;
    bar.label = "main";
    bar.visible = true;
    bar.width = 200;
    bar.height = 60;
    bar.x = 100;
    bar.y = 100;
    ASSERT_TRUE(shell->create_window(bar));
    // The focused window stands on monitor B.
    const auto editor = sim->windows->add_window("Sheet", "sheet", std::nullopt);
    ASSERT_TRUE(sim->windows->set_placement(editor, {2000, 100, 800, 600}));
    ASSERT_TRUE(sim->windows->set_foreground(editor));
    settings_cache::apply_setting_overrides({{"floating_bar_position_mode", "follow_cursor"}});
    const auto left = shell::TrayIconEvent{shell::TrayIconEvent::Kind::Click, shell::TrayButton::Left,
                                           shell::TrayButtonState::Up, std::nullopt, std::nullopt};
    // The bar is visible but at (100, 100), on monitor A. The click must therefore move it to B
    // instead of hiding it.
    tray->click_icon(kTray, left);
    auto state = shell->window_state("main");
    EXPECT_TRUE(state->visible);
    // Centred on B and standing on the bottom of its usable area, which ends at y 1000: x = 1920 +
    // (1280 - 200) / 2 = 2460 and y = 1000 - 60 = 940. Using B's full height of 1024 would give
    // 964.
    EXPECT_EQ(std::pair(state->x, state->y), std::pair(1920 + (1280 - 200) / 2, 1000 - 60));
    // On the focused window's monitor already: the click dismisses it.
    tray->click_icon(kTray, left);
    EXPECT_FALSE(shell->window_state("main")->visible);

    // A saved position for monitor B wins over the bottom centre.
    settings_cache::apply_setting_overrides(
        {{"floating_bar_monitor_positions", {{"1920_0", {{"x", 2500}, {"y", 300}}}, {"0_0", {{"x", 1.5}, {"y", 2}}}}}});
    // The key "1920_0" is monitor B's left and top edge. The last click hid the bar, so this one
    // shows it again, at the saved (2500, 300) and not at (2460, 940).
    tray->click_icon(kTray, left);
    state = shell->window_state("main");
    EXPECT_TRUE(state->visible);
    EXPECT_EQ(std::pair(state->x, state->y), std::pair(2500, 300));
    // One fractional number spoils the whole entry: x is 1.5, and the whole number 2 for y does
    // not save it.
    EXPECT_EQ(floating_bar_saved_position("0_0"), std::nullopt);  // floats do not count
    EXPECT_EQ(floating_bar_saved_position("missing"), std::nullopt);
}

TEST_F(TrayActionsTest, CopyLastWithoutADictationLeavesTheClipboard) {
    // Text is put there first, so that clearing the clipboard or copying an empty text would be
    // caught.
    sim->clipboard->set_external(std::string("kept"));
    LogCapture logs;
    click("copy_last");
    EXPECT_EQ(logs.count(log::Level::Info, "No transcript available to copy"), 1u);
    EXPECT_EQ(sim->clipboard->current_text(), std::optional<std::string>("kept"));
    EXPECT_EQ(logs.count(log::Level::Info, "Tray menu event: copy_last"), 1u);
}

TEST_F(TrayActionsTest, RestartBarReloadsTheBarAndShowsIt) {
    LogCapture logs;
    // SetUp creates no bar, so the first click finds no window and must end with a warning.
    click("restart_bar");
    EXPECT_EQ(logs.count(log::Level::Warn, "restart_bar: main window not found"), 1u);
    page_context::WindowConfig bar;
    bar.label = "main";
    bar.visible = false;
    ASSERT_TRUE(shell->create_window(bar));
    click("restart_bar");
    EXPECT_EQ(shell->window_state("main")->reloads, 1);
    EXPECT_TRUE(shell->window_state("main")->visible);
    EXPECT_EQ(logs.count(log::Level::Info, "Bar webview reloaded via tray"), 1u);
}

}  // namespace
}  // namespace brimvale::testing
