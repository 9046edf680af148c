/*
 * Sends commands by name through the invoke handler and checks the answers and the side effects on
 * simulated windows, clipboard and notifications. Each call goes through invoke(), which packs the
 * arguments with a reply callback that fulfils a promise; the test then waits on the matching
 * future, since some commands answer from another thread. The commands reach the shell through one
 * static slot of services, which the fixture fills before each test and empties afterwards, and in
 * which a test replaces single functions. Failures come back as text: a "Command error:" prefix
 * for a command that failed, an "invalid argument" message for arguments that do not fit.
 */
#include "commands/invoke_handler.hpp"

#include "command_test_support.hpp"
#include "commands/shell_services.hpp"
#include "support/shell_fakes.hpp"
#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/key_capture.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace brimvale::testing {
namespace {

using commands::handle_invoke;
using commands::MonitorArea;
using commands::Point;

// Keeps apart whether the handler knew the command and what the command answered. The future is
// shared so that a test can first check that no answer has arrived and still read it later.
struct Answer {
    bool handled = false;
    std::shared_future<shell::InvokeResult> result;
    shell::InvokeResult get() const {
        // The wait is bounded so that a command that never replies fails its test instead of
        // hanging the run. The caller receives an error result, on which value() throws.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return tl::unexpected(std::string("no answer"));
        }
        return result.get();
    }
};

// The shell services the commands of a test call: neutral fakes over the
// test's hotkeys' state, set afresh for each test, whose members a test
// replaces.
std::optional<commands::ShellServices>& test_shell_slot() {
    static std::optional<commands::ShellServices> services;
    return services;
}
// Dereferences without a check, so it may be called only between SetUp and TearDown, while the
// slot is filled.
commands::ShellServices& test_shell() { return *test_shell_slot(); }

Answer invoke(const std::string& cmd, Json args = Json::object(),
              const engine::router::RouterServices& router = shared_neutral_router_services()) {
    // Held by shared_ptr because a promise cannot be copied while the reply callback may have to
    // be, and because the answer may arrive after this function has returned.
    auto promise = std::make_shared<std::promise<shell::InvokeResult>>();
    Answer answer;
    answer.result = promise->get_future().share();
    shell::Invocation inv{cmd, std::move(args), "", [promise](shell::InvokeResult r) { promise->set_value(std::move(r)); }};
    answer.handled = handle_invoke(router, test_shell(), inv);
    return answer;
}

class InvokeHandlerTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        platform::install_platform(platform::sim::make_sim_platform(&sim));
        test_shell_slot().emplace(neutral_shell_services(hotkeys_, events_));
        // The handle of our own main window is process-wide; TargetWindowTracking changes it, and
        // a leftover value would make later tests ignore that window.
        commands::own_main_hwnd() = 0;
    }
    void TearDown() override {
        // Stops a capture that a failed test may have left running, before the services are taken
        // away.
        hotkeys::cancel_key_capture(hotkeys_);
        test_shell_slot().reset();
        EngineCommandTest::TearDown();
    }
    std::shared_ptr<platform::sim::SimPlatform> sim;
    // The hotkeys' state the commands of this test work on. Never destroyed:
    // a key capture's thread may still clear its flag after the test ends.
    hotkeys::HotkeyState& hotkeys_ = *new hotkeys::HotkeyState;
    // Where the key capture reports, over the installed shell; never
    // destroyed for the same reason.
    Events& events_ = *new ShellEvents;
};

// Case, trailing blanks and the empty name all count. An unknown name is reported through the
// return value, which is why no answer is read for those calls.
TEST_F(InvokeHandlerTest, OnlyExactNamesAreHandled) {
    for (const char* name : {"Is_portable", "is_portable ", "engine_Command", "", "no_such"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(invoke(name).handled);
    }
    const auto portable = invoke("is_portable");
    EXPECT_TRUE(portable.handled);
    EXPECT_EQ(portable.get().value(), false);
}

TEST_F(InvokeHandlerTest, EngineCommandIsCarriedAndItsArgumentsAreRequired) {
    // A params key holding null is accepted, but leaving the key out is an error, as the third
    // case shows. The name of the inner command is matched by exact case too.
    EXPECT_EQ(invoke("engine_command", {{"command", "get_e2e_mode"}, {"params", nullptr}}).get().value(),
              (Json{{"active", false}}));
    EXPECT_EQ(invoke("engine_command", {{"command", "Get_e2e_mode"}, {"params", {}}}).get().error(),
              "Command error: Command not allowed: Get_e2e_mode");
    EXPECT_EQ(invoke("engine_command", {{"command", "get_e2e_mode"}}).get().error(),
              "invalid argument 'params' of command 'engine_command': missing required key");
    EXPECT_EQ(invoke("engine_command", {{"command", 3}, {"params", {}}}).get().error(),
              "invalid argument 'command' of command 'engine_command': expected a string");
}

TEST_F(InvokeHandlerTest, TargetWindowTracking) {
    // Reading the captured window does not look at the screen: it is null until the tracking
    // command has stored the window in front.
    EXPECT_EQ(invoke("capture_foreground_window").get().value(), nullptr);
    EXPECT_EQ(invoke("track_foreground_window").get().value(), nullptr);
    EXPECT_EQ(invoke("capture_foreground_window").get().value(), sim->editor_window);
    // Asked as a dictation starts, the target follows the focus then.
    const auto other = sim->windows->add_window("Other", "other");
    ASSERT_TRUE(sim->windows->set_foreground(other));
    // Unlike capture_foreground_window, this command looks at the foreground again, so the newly
    // focused window is returned without a tracking call in between.
    EXPECT_EQ(invoke("get_target_window_hwnd").get().value(), other);

    // Our own main window in the foreground leaves the target unchanged.
    hotkeys_.set_last_target_hwnd(77);
    commands::own_main_hwnd() = sim->editor_window;
    ASSERT_TRUE(sim->windows->set_foreground(sim->editor_window));
    invoke("track_foreground_window").get();
    EXPECT_EQ(invoke("get_target_window_hwnd").get().value(), 77);

    // No window in front (a Wayland window has the focus): the window the
    // user left is no target.
    ASSERT_TRUE(sim->windows->set_foreground(0));
    // No target is reported as 0 here and as null by capture_foreground_window, so callers have to
    // handle both forms.
    EXPECT_EQ(invoke("get_target_window_hwnd").get().value(), 0);
    EXPECT_EQ(invoke("capture_foreground_window").get().value(), nullptr);

    EXPECT_EQ(invoke("get_window_title", {{"hwnd", sim->editor_window}}).get().value(), "Editor");
    // Handle 0 gives an empty title and no error, whereas a fractional handle is refused as an
    // argument.
    EXPECT_EQ(invoke("get_window_title", {{"hwnd", 0}}).get().value(), "");
    EXPECT_FALSE(invoke("get_window_title", {{"hwnd", 1.5}}).get().has_value());
}

// hotkeys_armed() turns false for two separate reasons, the pause and a running capture, and the
// test walks through both.
TEST_F(InvokeHandlerTest, HotkeyPauseAndCaptureReachTheHotkeyState) {
    EXPECT_EQ(invoke("toggle_hotkeys_paused").get().value(), true);
    EXPECT_FALSE(hotkeys_.hotkeys_armed());  // the flag the poller reads
    EXPECT_EQ(invoke("is_hotkeys_paused").get().value(), true);
    EXPECT_EQ(invoke("toggle_hotkeys_paused").get().value(), false);
    EXPECT_TRUE(hotkeys_.hotkeys_armed());

    EXPECT_EQ(invoke("start_key_capture").get().value(), nullptr);
    EXPECT_TRUE(hotkeys_.key_capture_active());
    EXPECT_FALSE(hotkeys_.hotkeys_armed());  // no hotkey fires during a capture
    // The refused second start must not disturb the first capture, so the hotkeys have to stay
    // disarmed afterwards.
    EXPECT_EQ(invoke("start_key_capture").get().error(), "Command error: Key capture already active");
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
    EXPECT_EQ(invoke("cancel_key_capture").get().value(), nullptr);
    // Cancelling returns before the capture thread has finished, and that thread clears the flag
    // itself. The loop allows it up to 400 × 5 ms = 2 s and leaves early once the hotkeys are
    // armed again.
    for (int i = 0; i < 400 && !hotkeys_.hotkeys_armed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(hotkeys_.key_capture_active());
    EXPECT_TRUE(hotkeys_.hotkeys_armed());
}

TEST_F(InvokeHandlerTest, HotkeyUpdatesChangeThePollersCombinationsAndWrapErrors) {
    EXPECT_EQ(invoke("update_recording_hotkey", {{"hotkey", "f9"}}).get().error(),
              "Command error: Hotkey must contain at least one modifier (Ctrl, Alt, Shift, Win, or CapsLock)");
    // A rejected update leaves the old combination in place, here the default Ctrl+Alt, which has
    // no further key.
    EXPECT_EQ(hotkeys_.recording_hotkey_word(), hotkeys::pack_hotkey({.ctrl = true, .alt = true}));
    EXPECT_EQ(invoke("update_recording_hotkey", {{"hotkey", "ctrl+shift+f9"}}).get().value(), nullptr);
    // The virtual key codes of the function keys are consecutive, so F9 is F1 + 8.
    EXPECT_EQ(hotkeys::unpack_hotkey(hotkeys_.recording_hotkey_word()),
              (hotkeys::HotkeyCombo{.ctrl = true, .shift = true, .key = static_cast<std::uint8_t>(hotkeys::kVkF1 + 8)}));
    EXPECT_EQ(invoke("update_cancel_hotkey", {{"hotkey", "ctrl+shift+f9"}}).get().error(),
              "Command error: Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)");
    // A cancel hotkey may be a bare key, while the recording hotkey above was refused for having
    // no modifier.
    EXPECT_EQ(invoke("update_cancel_hotkey", {{"hotkey", "x"}}).get().value(), nullptr);
    EXPECT_NE(hotkeys_.cancel_hotkey_word(), 0);
    // An empty text is valid and clears the recording hotkey, which leaves the hotkeys disarmed
    // although nothing is paused.
    EXPECT_EQ(invoke("update_recording_hotkey", {{"hotkey", ""}}).get().value(), nullptr);
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
    // The braces pass a default-made Json in place of an object, and the answer is still the
    // missing-key message.
    EXPECT_EQ(invoke("update_recording_hotkey", {}).get().error(),
              "invalid argument 'hotkey' of command 'update_recording_hotkey': missing required key");
}

TEST_F(InvokeHandlerTest, CursorMonitorCenterKeepsANegativeOffset) {
    // The first four numbers are position and size, the next four the left, top, right and bottom
    // edges of the work area, and the flag marks the primary monitor. This monitor lies left of
    // the origin, hence its negative coordinates.
    MonitorArea left{-1920, 0, 1920, 1080, -1920, 0, 0, 1040, false};
    MonitorArea main{0, 0, 2560, 1440, 0, 0, 2560, 1400, true};
    {
        auto& s = test_shell();
        // Captures the two monitors by reference, so it must not be called once the test body has
        // ended.
        s.monitor_work_areas = [&]() -> tl::expected<std::vector<MonitorArea>, std::string> {
            return std::vector<MonitorArea>{left, main};
        };
        s.cursor_position = []() -> tl::expected<Point, std::string> { return Point{100, 100}; };
    }
    // The cursor at 100,100 is on the main monitor: x = (2560 - 400) / 2 = 1080 and y = 1400 - 60
    // = 1340, measured from the bottom of the work area and not from the screen height of 1440.
    EXPECT_EQ(invoke("get_cursor_monitor_center", {{"barWidth", 400}, {"barHeight", 60}}).get().value(),
              (Json{{"x", 1080}, {"y", 1340}, {"monitorX", 0}, {"monitorY", 0}}));
    // A bar wider than the monitor gives (2560 - 3001) / 2 = -441 / 2, which integer division cuts
    // towards zero to -220. The offset is not clamped to the edge of the monitor.
    EXPECT_EQ(invoke("get_cursor_monitor_center", {{"barWidth", 3001}, {"barHeight", 60}}).get().value(),
              (Json{{"x", -220}, {"y", 1340}, {"monitorX", 0}, {"monitorY", 0}}));
    // Here the left edge is added in: -1920 + (1920 - 100) / 2 = -1010.
    EXPECT_EQ(commands::work_area_bottom_center(left, 100, 10)["x"], -1010);
    // The point lies on no monitor at all; the left one is nearest and is chosen.
    EXPECT_EQ(commands::monitor_nearest({left, main}, Point{-5000, 10})->x, -1920);

    const auto areas = invoke("get_monitors_work_area").get().value();
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0], (Json{{"position", {{"x", -1920}, {"y", 0}}},
                              {"size", {{"width", 1920}, {"height", 1080}}},
                              {"workArea", {{"left", -1920}, {"top", 0}, {"right", 0}, {"bottom", 1040}}},
                              {"isPrimary", false}}));
    // 4294967296 is 2^32, one more than 32 bits can hold. It has to be refused, because cutting it
    // down would turn it into a width of 0.
    EXPECT_FALSE(invoke("get_cursor_monitor_center", {{"barWidth", 4294967296LL}, {"barHeight", 1}}).get().has_value());
}

TEST_F(InvokeHandlerTest, TranscriptCommandsBeforeAnyDictation) {
    {
        auto& s = test_shell();
        // With no transcript there is nothing to improve, so the language model must not be
        // called; doing so fails the test.
        s.improve_text_and_copy = [](const std::string&, commands::BoolDone) { ADD_FAILURE() << "LLM called"; };
    }
    // Having no transcript is an ordinary answer of false and not an error.
    EXPECT_EQ(invoke("copy_last_transcript").get().value(), false);
    EXPECT_EQ(invoke("improve_last_transcript").get().value(), false);

    // A separate set of router services, handed to this one call, so the shared neutral set keeps
    // having no transcript.
    auto router = neutral_router_services();
    router.get_last_transcript = [] { return std::optional<std::string>("hello"); };
    EXPECT_EQ(invoke("copy_last_transcript", Json::object(), router).get().value(), true);
    EXPECT_EQ(sim->clipboard->text().value(), std::optional<std::string>("hello"));

    // A text of the page's own (the path of a folder no program opened).
    EXPECT_EQ(invoke("copy_to_clipboard", {{"text", "/home/u/.local/share/Brimvale/logs"}}).get().value(), nullptr);
    EXPECT_EQ(sim->clipboard->text().value(), std::optional<std::string>("/home/u/.local/share/Brimvale/logs"));
    EXPECT_FALSE(invoke("copy_to_clipboard", {{"text", 5}}).get().has_value());
    // Copied by the rule insert_text types by: no bidirectional override
    // reorders the pasted text, no control byte goes along.
    const std::string hostile = "pay\u202etxt.exe\x1b\r\nok\t\u2066end";
    // The two direction characters, the escape byte and the carriage return are dropped, while the
    // line feed and the tab survive.
    EXPECT_EQ(invoke("copy_to_clipboard", {{"text", hostile}}).get().value(), nullptr);
    EXPECT_EQ(sim->clipboard->text().value(), std::optional<std::string>("paytxt.exe\nok\tend"));
}

// With no windows present, showing the bar and setting topmost succeed without doing anything, but
// focusing a window by name is an error. Arguments are checked even where the command has nothing
// to act on.
TEST_F(InvokeHandlerTest, WindowCommandsWithoutAShell) {
    EXPECT_EQ(invoke("show_floating_bar").get().value(), nullptr);
    EXPECT_EQ(invoke("is_floating_bar_visible").get().value(), false);
    EXPECT_EQ(invoke("focus_window_by_label", {{"label", "settings"}}).get().error(),
              "Command error: Window 'settings' not found");
    EXPECT_EQ(invoke("set_window_topmost", {{"enabled", true}}).get().value(), nullptr);
    EXPECT_FALSE(invoke("set_window_topmost", Json::object()).get().has_value());
}

TEST_F(InvokeHandlerTest, BracketedCommandsAreMarkedOnTheUiThread) {
    std::vector<std::string> marks;
    {
        auto& s = test_shell();
        s.mark_ui_thread_busy = [&](const std::string& name) { marks.push_back("busy " + name); };
        s.mark_ui_thread_idle = [&] { marks.push_back("idle"); };
    }
    // This command must leave exactly one busy and idle pair, with its own name in the first mark.
    // is_portable follows to show that a command outside that group adds no marks.
    invoke("show_update_notification", {{"title", "Update"}, {"body", "1.2"}}).get();
    invoke("is_portable").get();
    EXPECT_EQ(marks, (std::vector<std::string>{"busy show_update_notification", "idle"}));
    ASSERT_EQ(sim->notifier->shown().size(), 1u);
    EXPECT_EQ(sim->notifier->shown()[0].content.title, "Update");
}

TEST_F(InvokeHandlerTest, RunVoiceCommandWaitsForItsActionOffTheCallingThread) {
    std::promise<void> release;
    // A shared future lets every call of the fake wait on the same release. Once the value is set,
    // the later "missing" and "broken" calls pass straight through.
    auto released = release.get_future().share();
    std::thread::id ran_on;
    {
        auto& s = test_shell();
        s.run_voice_command = [&, released](const std::string& id) -> std::optional<tl::expected<void, std::string>> {
            // Written on the worker and read by the test only after the answer has arrived, so the
            // promise behind the answer orders the two accesses.
            ran_on = std::this_thread::get_id();
            released.wait();  // a long action: delays, repeats, chain pauses
            if (id == "missing") return std::nullopt;
            if (id == "broken") return tl::expected<void, std::string>(tl::unexpected(std::string("chain step 1: x")));
            return tl::expected<void, std::string>();
        };
    }
    // If the command ran its action on the calling thread, this line would never return, because
    // the release comes further down.
    const auto running = invoke("run_voice_command", {{"id", "np"}});
    EXPECT_TRUE(running.handled);
    // The invoking thread is free again while the action still runs.
    EXPECT_EQ(running.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The checks above are EXPECTs, so this line is reached even when they fail and the waiting
    // action is always let go.
    release.set_value();
    EXPECT_EQ(running.get().value(), nullptr);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    // The three outcomes of the fake map to three answers: no value means the command does not
    // exist, an error is passed on with the prefix, and success gives null.
    EXPECT_EQ(invoke("run_voice_command", {{"id", "missing"}}).get().error(),
              "Command error: Voice command 'missing' not found");
    EXPECT_EQ(invoke("run_voice_command", {{"id", "broken"}}).get().error(), "Command error: chain step 1: x");
}

}  // namespace
}  // namespace brimvale::testing
