/*
 * Tests the application's life from launch to exit: the orderly shutdown and its watchdog, the
 * hand-over from a second launch to the first, and the set-up hook with the event reactions it
 * installs. The shutdown and listener tests pass in callbacks that append to a list or raise a
 * counter, then compare the record, so that a step that is missing, extra or out of order shows.
 * The single-instance tests use real Unix sockets in temporary folders. Shutdown state, the
 * automated-run mode and the remembered auto-unload settings outlive a test, so the fixtures reset
 * them before and after.
 */
#include "commands/shell_services.hpp"
#include "support/shell_fakes.hpp"
#include "support/startup_fakes.hpp"
#include "engine_core/engine_test_support.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "settings/settings_flags.hpp"
#include "shell/single_instance.hpp"
#include "startup/event_listeners.hpp"
#include "startup/setup_hook.hpp"
#include "runtime/shutdown.hpp"
#include "startup/startup_services.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

// --- shutdown ---

// Records the order of the shutdown's steps; `terminate` only counts.
struct ShutdownRecorder {
    // Guards steps, because the watchdog and a hanging clean-up add to it from different threads.
    std::mutex m;
    std::vector<std::string> steps;
    std::promise<void> terminated;
    std::atomic<int> terminations{0};

    void add(const std::string& s) {
        std::lock_guard hold(m);
        steps.push_back(s);
    }
    // The callbacks point back at this recorder, so it must outlive the returned record and any
    // thread that still uses it.
    runtime::ShutdownDeps deps() {
        return {
            .stop_idle_watcher = [this] { add("idle_watcher"); },
            .stop_process_monitor = [this] { add("process_monitor"); },
            .cleanup_hotkeys = [this] { add("hotkeys"); },
            .cleanup_display_monitor = [this] { add("display_monitor"); },
            .unmute_system_audio = [this] { add("unmute"); },
            .close_audit_log = [this] { add("audit_log"); },
            .flush_log = [this] { add("flush"); },
            .terminate =
                [this] {
                    add("terminate");
                    // This terminate returns, unlike a real one, so the watchdog and a clean-up
                    // that finishes late may both get here. Setting a promise twice throws, hence
                    // only the first call does so.
                    if (terminations++ == 0) terminated.set_value();
                },
            .watchdog_delay = 10s,  // never reached in the orderly case
        };
    }
};

// Neither record can be built with a call left out: a build that does not
// wire one fails to compile instead of skipping the step at run time.
static_assert(!std::is_default_constructible_v<runtime::ShutdownDeps>);
static_assert(!std::is_default_constructible_v<startup::StartupServices>);

class ShutdownTest : public ::testing::Test {
protected:
    // An Exit leaves shutting_down() true for the rest of the process, and the tests that expect
    // false would then depend on the order they run in.
    void SetUp() override { runtime::reset_shutdown_for_testing(); }
    void TearDown() override { runtime::reset_shutdown_for_testing(); }
};

TEST_F(ShutdownTest, ExitEventStopsServicesInOrderThenTerminates) {
    ShutdownRecorder rec;
    LogCapture logs;
    // The recorded terminate does not end the process, so the call comes back and the complete
    // list can be compared.
    runtime::handle_run_event(runtime::RunEvent::Exit, rec.deps());
    EXPECT_TRUE(runtime::shutting_down());
    // The log is flushed after the last clean-up step, so that what those steps wrote is kept when
    // the process is terminated.
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"idle_watcher", "process_monitor", "hotkeys", "display_monitor",
                                                   "unmute", "audit_log", "flush", "terminate"}));
    EXPECT_EQ(logs.count(log::Level::Info, "Shutdown: cleanup complete, hard-terminating process"), 1u);
}

TEST_F(ShutdownTest, OtherRunEventsChangeNothing) {
    ShutdownRecorder rec;
    // ExitRequested is among them: a request to exit does not begin the clean-up, only Exit itself
    // does.
    for (auto e : {runtime::RunEvent::ExitRequested, runtime::RunEvent::WindowEvent, runtime::RunEvent::Resumed}) {
        runtime::handle_run_event(e, rec.deps());
    }
    EXPECT_TRUE(rec.steps.empty());
    EXPECT_FALSE(runtime::shutting_down());
}

TEST_F(ShutdownTest, HangingCleanupIsCutOffByTheWatchdog) {
    ShutdownRecorder rec;
    LogCapture logs;
    std::promise<void> release;
    // The lambda that waits on this is stored in a std::function, which needs a copyable capture;
    // a plain future can only be moved.
    auto released = release.get_future().share();
    auto deps = rec.deps();
    deps.cleanup_hotkeys = [released] { released.wait(); };  // a join that never ends
    deps.watchdog_delay = 100ms;
    // The call blocks in the hotkeys step until the release below, so it gets a thread of its own
    // while the test watches.
    std::thread ui([&] { runtime::handle_run_event(runtime::RunEvent::Exit, deps); });

    // The watchdog is due after 100 ms; the 30 s only leave room for a slow machine.
    ASSERT_EQ(rec.terminated.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(logs.count(log::Level::Error, "Shutdown watchdog fired — cleanup wedged, hard-terminating process"), 1u);
    {
        std::lock_guard hold(rec.m);
        // The watchdog flushed and terminated while the clean-up still hung.
        EXPECT_EQ(rec.steps, (std::vector<std::string>{"idle_watcher", "process_monitor", "flush", "terminate"}));
    }
    // Lets the blocked step finish. The thread uses the local recorder and record, so it has to be
    // joined before they go out of scope.
    release.set_value();
    ui.join();
}

TEST_F(ShutdownTest, QuickExitUnmutesAndClosesTheAuditLogOnly) {
    ShutdownRecorder rec;
    // The quick way out skips the watchers, hotkeys and display monitor and does not mark the
    // process as shutting down, but the system sound and the audit log are still put in order.
    runtime::exit_now(rec.deps());
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"unmute", "audit_log", "flush", "terminate"}));
    EXPECT_FALSE(runtime::shutting_down());
}

// --- second launch ---

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    const auto dir = make_temp_dir("instance");
    // With true the socket goes into the folder given; with false it goes under the user's runtime
    // folder.
    const auto socket = *shell::instance_socket_path(true, dir);
    EXPECT_EQ(socket, dir / "instance.sock");

    std::promise<std::pair<std::vector<std::string>, std::filesystem::path>> received;
    // The promise carries the arguments to the test's thread, so the callback can run on whichever
    // thread accepts the launch.
    auto first = shell::claim_single_instance(socket, {}, "/", [&](const auto& args, const auto& cwd) {
        received.set_value({args, cwd});
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstanceGuard>>(*first));
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // The mask picks the group and other bits: 0700 leaves 0, while 0755 would leave 055.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // closed to other users

    auto second = shell::claim_single_instance(socket, {"--toggle"}, "/work", nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<shell::ForwardedToFirstInstance>(*second));
    auto got = received.get_future();
    // The second claim may return before the first instance has handled the message, so the test
    // waits for it.
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    const auto [args, cwd] = got.get();
    EXPECT_EQ(args, std::vector<std::string>{"--toggle"});
    EXPECT_EQ(cwd, "/work");

    // Once the first instance is gone, the next launch becomes the first.
    first->template emplace<std::unique_ptr<shell::SingleInstanceGuard>>();
    // Emplacing an empty pointer destroyed the guard, and that must also remove its socket file.
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto third = shell::claim_single_instance(socket, {}, "/", nullptr);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstanceGuard>>(*third));
}

TEST(SingleInstance, StaleSocketOfACrashedRunIsReplaced) {
    const auto dir = make_temp_dir("instance-stale");
    const auto socket = dir / "instance.sock";
    {
        // Bound but never listening, as a crashed run leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // The leftover file must neither fail the claim as an address in use nor be taken for a
    // running first instance.
    auto claim = shell::claim_single_instance(socket, {}, "/", nullptr);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstanceGuard>>(*claim));
}

TEST(SingleInstance, RuntimeFolderMustBePrivate) {
    const auto runtime = make_temp_dir("xdg-runtime");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved_value = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto ok = shell::instance_socket_path(false, "/unused");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, runtime / "brimvale" / "instance.sock");
    ::chmod((runtime / "brimvale").c_str(), 0755);  // opened up by someone else
    // Mode 0755 lets other users in, and the folder is then refused with an error instead of being
    // used.
    EXPECT_FALSE(shell::instance_socket_path(false, "/unused"));
    // A variable that was not set before is removed again, because an empty value is not the same
    // as none.
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

// --- event listeners and the setup hook ---

class ListenerTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        settings_cache::set_e2e_mode(false);
        // The auto-unload reaction remembers the settings it last acted on. Left over from another
        // test, they could make a change look like none.
        startup::reset_auto_unload_follow_for_testing();
    }
    void TearDown() override {
        startup::reset_auto_unload_follow_for_testing();
        settings_cache::set_e2e_mode(false);
        EngineTest::TearDown();
    }
    std::atomic<int> refreshes{0}, cache_drops{0};
    // The hotkeys' state the settings reaction and the setup hook work on,
    // fresh for each test.
    hotkeys::HotkeyState hotkeys_;
    // Declared ahead of the services because members are built in order of declaration, and the
    // initialisers below pass both this and the hotkeys' state.
    ShellEvents events_;
    // Neutral shell services whose indicator refresh is counted.
    commands::ShellServices shell_services = [this] {
        auto services = neutral_shell_services(hotkeys_, events_);
        services.refresh_indicators = [this] { ++refreshes; };
        return services;
    }();
    // Neutral start-up services whose voice-command cache drops are counted.
    startup::StartupServices startup_services = [this] {
        auto services = neutral_startup_services();
        services.drop_voice_command_cache = [this] { ++cache_drops; };
        return services;
    }();
};

TEST_F(ListenerTest, SettingsChangedReactionsByKey) {
    struct Case {
        Json payload;
        int refreshes;
        int drops;
    };
    // The key "*" stands for a bulk change and sets off both reactions. The last three rows have
    // no usable key: it is missing, the payload is not an object, or the key is a number. These
    // must be ignored without throwing.
    const std::vector<Case> cases = {
        {{{"key", "*"}}, 1, 1},
        {{{"key", "language"}, {"value", "ru"}}, 1, 0},
        {{{"key", "disable_ssl_remote_server"}}, 1, 0},
        {{{"key", "voice_commands_list"}}, 0, 1},
        {{{"key", "model_size"}}, 0, 0},
        {{{"value", 1}}, 0, 0},
        {"not an object", 0, 0},
        {{{"key", 5}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        refreshes = 0;
        cache_drops = 0;
        startup::on_settings_changed_event(startup_services, shell_services, c.payload);
        EXPECT_EQ(refreshes, c.refreshes);
        EXPECT_EQ(cache_drops, c.drops);
    }
}

// Switching auto-unload on or changing its programs takes effect without a
// restart; events that leave both as they were keep the running monitor.
TEST_F(ListenerTest, AutoUnloadSettingsStartRestartAndStopTheMonitor) {
    std::vector<std::string> log;
    {
        auto& s = shell_services;
        s.start_process_monitor = [&](const std::vector<std::string>& programs, commands::JsonDone) {
            log.push_back("start " + fmt::format("{}", fmt::join(programs, ",")));
        };
        s.stop_process_monitor = [&] { log.push_back("stop"); };
    }
    struct Step {
        Json settings;
        Json payload;
        std::vector<std::string> expected;
    };
    // The steps build on each other. Enabled without programs counts as off and stops; one program
    // starts the monitor; a bulk change with the same values does nothing; a second program starts
    // it again with the whole list and no separate stop. The fifth step changes the programs, but
    // its event names another key, so nothing happens. Switching off stops, and a further bulk
    // change while off stays quiet.
    const std::vector<Step> steps = {
        {{{"auto_unload_enabled", true}, {"auto_unload_programs", Json::array()}}, {{"key", "auto_unload_enabled"}}, {"stop"}},
        {{{"auto_unload_enabled", true}, {"auto_unload_programs", {"/opt/tools/render-farm"}}},
         {{"key", "auto_unload_programs"}},
         {"start /opt/tools/render-farm"}},
        {{{"auto_unload_enabled", true}, {"auto_unload_programs", {"/opt/tools/render-farm"}}}, {{"key", "*"}}, {}},
        {{{"auto_unload_enabled", true}, {"auto_unload_programs", {"/opt/tools/render-farm", "/usr/bin/blender"}}},
         {{"key", "*"}},
         {"start /opt/tools/render-farm,/usr/bin/blender"}},
        {{{"auto_unload_enabled", true}, {"auto_unload_programs", {"/usr/bin/blender"}}}, {{"key", "language"}}, {}},
        {{{"auto_unload_enabled", false}, {"auto_unload_programs", {"/usr/bin/blender"}}},
         {{"key", "auto_unload_enabled"}},
         {"stop"}},
        {{{"auto_unload_enabled", false}, {"auto_unload_programs", {"/usr/bin/blender"}}}, {{"key", "*"}}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.settings.dump() + " " + step.payload.dump());
        log.clear();
        // The settings are stored before the event is sent, because the payloads here carry only a
        // key and the reaction has to read the values itself.
        set_settings(step.settings);
        startup::on_settings_changed_event(startup_services, shell_services, step.payload);
        EXPECT_EQ(log, step.expected);
    }
}

TEST_F(ListenerTest, HotkeysEnabledSettingArmsAndDisarmsTheHotkeys) {
    // The stored setting and the payload's value are kept in agreement, as they would be after a
    // real change.
    set_settings(Json{{"hotkeys_enabled", false}});
    startup::on_settings_changed_event(startup_services, shell_services,
                                       Json{{"key", "hotkeys_enabled"}, {"value", false}});
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
    set_settings(Json{{"hotkeys_enabled", true}});
    startup::on_settings_changed_event(startup_services, shell_services,
                                       Json{{"key", "hotkeys_enabled"}, {"value", true}});
    EXPECT_TRUE(hotkeys_.hotkeys_armed());

    // A pause survives a bulk change that leaves the setting as it was.
    ASSERT_TRUE(hotkeys_.toggle_hotkeys_paused());
    // The toggle returned true, the new paused state. The setting is still on, so re-arming here
    // must not lift the user's pause.
    startup::on_settings_changed_event(startup_services, shell_services, Json{{"key", "*"}});
    EXPECT_TRUE(hotkeys_.hotkeys_paused());
    // A bulk change that turns the setting off disarms.
    ASSERT_FALSE(hotkeys_.toggle_hotkeys_paused());
    // The pause was lifted first, so the disarming checked below comes from the setting alone.
    set_settings(Json{{"hotkeys_enabled", false}});
    startup::on_settings_changed_event(startup_services, shell_services, Json{{"key", "*"}});
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
}

TEST_F(ListenerTest, SecondLaunchTogglesOnceOrBringsTheWindowForward) {
    // The settings window is given the focus, so that bringing the main window forward would show
    // as a change of focus.
    ASSERT_TRUE(shell->create_window({.label = "main", .url = "index.html", .title = "Brimvale", .focus = false}));
    ASSERT_TRUE(shell->create_window({.label = "settings", .url = "settings.html", .title = "Settings"}));
    ASSERT_TRUE(shell->focus_window("settings"));

    // Two toggle flags in one launch must give a single event, since a second toggle would undo
    // the first. A toggle also leaves the focus where it is.
    startup::on_second_instance({"--toggle", "--toggle-transcription"}, "/");
    EXPECT_EQ(events.payloads("bv:cli_toggle_recording"), (std::vector<Json>{Json::object()}));
    EXPECT_EQ(shell->focused_window(), "settings");

    settings_cache::set_e2e_mode(true);
    startup::on_second_instance({"--other"}, "/");
    EXPECT_EQ(shell->focused_window(), "settings");  // automated runs never steal the focus

    settings_cache::set_e2e_mode(false);
    startup::on_second_instance({}, "/");
    EXPECT_EQ(shell->focused_window(), "main");
    // The recorded events add up over the whole test, so a count of one shows that the launches
    // without a toggle flag sent none.
    EXPECT_EQ(events.payloads("bv:cli_toggle_recording").size(), 1u);
}

TEST_F(ListenerTest, SetupHookWithHotkeysDisabledStillStartsThePollerAndSpawnsStartUpLast) {
    // The combination holds a number among its key names, and auto-unload is on without any
    // programs. Set-up has to run to its end with both.
    set_settings(Json{{"hotkeys_enabled", false},
                      {"hotkey_combination", {"ctrl", 5, "alt"}},
                      {"auto_unload_enabled", true},
                      {"auto_unload_programs", Json::array()}});
    std::vector<std::string> order;
    {
        auto& s = startup_services;
        s.start_hotkey_listener = [&](const commands::ShellServices&) { order.push_back("ptt"); };
        s.global_shortcuts = startup::ShellShortcuts{
            .register_shortcut = [&](const std::string& accel, std::function<void()>) {
                order.push_back("shortcut " + accel);
                return tl::expected<void, std::string>();
            },
            .on_toggle_window = [] {},
        };
        s.build_tray = [&](const commands::ShellServices&) {
            order.push_back("tray");
            return tl::expected<void, std::string>();
        };
    }
    {
        auto& s = shell_services;
        // Records a start only to show that none happens: with an empty program list this entry
        // must be missing from the order below.
        s.start_process_monitor = [&](const std::vector<std::string>&, commands::JsonDone) {
            order.push_back("process monitor");
        };
    }
    LogCapture logs;
    startup::setup_app(startup_services, shell_services,
                       {.spawn_startup_task = [&] { order.push_back("startup task"); }});

    // The poller starts although the hotkeys are off; being armed is a separate state that a later
    // settings change can switch. The start-up task comes last, when the tray and shortcuts are in
    // place.
    EXPECT_EQ(order, (std::vector<std::string>{"tray", "ptt", "shortcut Ctrl+Shift+W", "startup task"}));
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
    EXPECT_EQ(logs.count(log::Level::Info, "Hotkeys disabled per settings"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "Brimvale v0.1.0 started"), 1u);

    // The listeners are in place: a bulk change reaches the indicators.
    shell->emit("bv:settings_changed", Json{{"key", "*"}});
    // The counters are read right after the emit, so the listeners must have run before it
    // returned.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(cache_drops, 1);
}

TEST_F(ListenerTest, TakenToggleShortcutSkipsTheRepeatAndCancelHotkeys) {
    set_settings(Json{{"repeat_last_hotkey", "ctrl+shift+r"}, {"cancel_hotkey", "escape"}});
    int repeat_calls = 0;
    {
        auto& s = startup_services;
        s.start_hotkey_listener = [](const commands::ShellServices&) {};
        s.global_shortcuts = startup::ShellShortcuts{
            .register_shortcut = [](const std::string&, std::function<void()>) {
                // Every registration is refused, which stands for another program already holding
                // the shortcut.
                return tl::expected<void, std::string>(tl::unexpect, "already taken");
            },
            .on_toggle_window = [] {},
        };
    }
    {
        auto& s = shell_services;
        s.register_repeat_hotkey = [&](const std::string&) {
            ++repeat_calls;
            return AppResult<void>();
        };
    }
    LogCapture logs;
    startup::setup_app(startup_services, shell_services, {.spawn_startup_task = [] {}});
    EXPECT_EQ(logs.count(log::Level::Warn, "Failed to register global hotkeys: already taken"), 1u);
    // A repeat hotkey is configured, yet it is not attempted once the toggle shortcut has failed;
    // the failure costs one warning and set-up still returns.
    EXPECT_EQ(repeat_calls, 0);
}

// The plug-in registers the toggle and repeat shortcuts itself; through the
// shell, the setup hook registers the toggle with its handler and the repeat
// hotkey. Either way the cancel hotkey is set.
TEST_F(ListenerTest, GlobalShortcutsGoThroughThePluginOrTheShell) {
    set_settings(Json{{"repeat_last_hotkey", "ctrl+shift+r"}, {"cancel_hotkey", "x"}});
    int plugin_setups = 0;
    int repeat_calls = 0;
    int toggles = 0;
    std::function<void()> toggle_handler;
    startup_services.start_hotkey_listener = [](const commands::ShellServices&) {};
    shell_services.register_repeat_hotkey = [&](const std::string&) {
        ++repeat_calls;
        return AppResult<void>();
    };

    // With the plug-in chosen, the repeat counter must stay at zero, or the same shortcut would be
    // registered twice.
    startup_services.global_shortcuts = startup::PluginShortcuts{[&] { ++plugin_setups; }};
    startup::setup_app(startup_services, shell_services, {.spawn_startup_task = [] {}});
    EXPECT_EQ(plugin_setups, 1);
    EXPECT_EQ(repeat_calls, 0);
    // A word of zero means that no cancel hotkey is set.
    EXPECT_NE(hotkeys_.cancel_hotkey_word(), 0);

    // Clears what the first run set, so that the non-zero word after the second run must come from
    // that run.
    ASSERT_TRUE(hotkeys_.set_cancel_hotkey(""));
    startup_services.global_shortcuts = startup::ShellShortcuts{
        .register_shortcut = [&](const std::string&, std::function<void()> handler) {
            // Kept beyond the set-up call so that the test can press the shortcut itself.
            toggle_handler = std::move(handler);
            return tl::expected<void, std::string>();
        },
        .on_toggle_window = [&] { ++toggles; },
    };
    startup::setup_app(startup_services, shell_services, {.spawn_startup_task = [] {}});
    // Still one from the first run: choosing the shell must not call the plug-in as well.
    EXPECT_EQ(plugin_setups, 1);
    EXPECT_EQ(repeat_calls, 1);
    EXPECT_NE(hotkeys_.cancel_hotkey_word(), 0);
    // Calling an empty std::function throws, so the test ends here if no handler was handed over.
    ASSERT_TRUE(toggle_handler);
    toggle_handler();
    EXPECT_EQ(toggles, 1);
}

TEST_F(ListenerTest, AutomatedRunRefusesActivationOfAFocusedWindow) {
    ASSERT_TRUE(shell->create_window({.label = "main", .url = "index.html", .title = "Brimvale"}));
    std::vector<std::string> refused;
    {
        auto& s = shell_services;
        s.set_no_activate_style = [&](const std::string& label, bool enabled) {
            // Only calls that switch the style on are recorded; switching it off would not count
            // as a refusal.
            if (enabled) refused.push_back(label);
            return tl::expected<void, std::string>();
        };
    }
    startup::e2e_window_event_hook(shell_services, "main", shell::WindowEvent::Focused);
    EXPECT_TRUE(refused.empty());  // only in the automated-run mode
    settings_cache::set_e2e_mode(true);
    startup::e2e_window_event_hook(shell_services, "main", shell::WindowEvent::Unfocused);
    startup::e2e_window_event_hook(shell_services, "no-such-window", shell::WindowEvent::Focused);
    startup::e2e_window_event_hook(shell_services, "main", shell::WindowEvent::Focused);
    // Of the three calls made in automated mode only the last qualifies: the first reports a lost
    // focus and the second names a window that does not exist.
    EXPECT_EQ(refused, std::vector<std::string>{"main"});
}

TEST_F(ListenerTest, ToastClickIsAnnounced) {
    startup::on_toast_activated();
    // Expects one event whose payload is JSON null, which differs both from no event and from the
    // empty object that the toggle event carries.
    EXPECT_EQ(events.payloads("bv:update_notification_clicked"), (std::vector<Json>{nullptr}));
}

}  // namespace
}  // namespace brimvale::testing
