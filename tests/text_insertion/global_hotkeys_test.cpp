// The repeat-last and toggle-window shortcuts through the simulated plug-in,
// the accelerator notation, and the clean hotkey shutdown.

#include "hotkeys/ptt_poller.hpp"
#include "insertion_test_support.hpp"
#include "support/eventually.hpp"
#include "hotkeys/ptt_actions.hpp"

namespace brimvale::text_insertion::test {
namespace {

using desktop::register_repeat_hotkey;
using desktop::register_toggle_window_hotkey;
using desktop::RepeatHotkeySlot;
using desktop::RepeatLastServices;
using desktop::to_accelerator;
using hotkeys::cleanup_hotkeys;

// For text the parser is known to accept: the optional is dereferenced directly, so an unsupported
// shortcut must not be passed here.
shell::Accelerator accel(const std::string& text) { return *shell::parse_accelerator(text); }

class GlobalHotkeysTest : public InsertionFixture {
protected:
    // The repeat-last shortcut types last_ into the fixture's simulation and
    // runs its insertion inline, and keeps its shortcut in slot_; built once
    // the set-up made the simulation.
    std::optional<std::string> last_;
    // The tests look into this slot to see which shortcut registration has recorded; it is empty
    // after a clear or a refusal.
    RepeatHotkeySlot slot_;
    std::optional<RepeatLastServices> repeat_;

    void SetUp() override {
        InsertionFixture::SetUp();
        // The base set-up has to come first, since platform_ is dereferenced here. The transcript
        // is read through a callback when the shortcut fires, so a test may change last_ after
        // registering. Running the task inline means the insertion is finished when fire()
        // returns, and no waiting is needed.
        repeat_.emplace(RepeatLastServices{
            .last_transcript = [this] { return last_; },
            .spawn = [](std::function<void()> task) { task(); },
            .clock = clock_,
            .platform = *platform_,
            .registered = slot_,
            .hotkeys = hotkeys_,
        });
    }

    // The polling thread's surroundings over the simulation, polling `state`.
    hotkeys::PttEnvironment poller_env(hotkeys::HotkeyState& state) {
        // The thread keeps reading `state` and the simulation after this returns, so a test that
        // starts a poller must stop it with cleanup_hotkeys before the fixture goes away.
        return {
            .hotkeys = state,
            .events = events_,
            .actions = std::make_shared<hotkeys::PttActions>(),
            .keyboard = sim_->keyboard,
            .windows = sim_->windows,
            .engine_ready = [] { return true; },
            .own_main_window = [] { return std::int64_t{0}; },
        };
    }
};

// This step only translates: "Win" becomes "Super", CapsLock and empty pieces are dropped, and
// names in other capitalisation pass through unchanged. has_key is false when nothing but
// modifiers remains, as with "Ctrl+Alt".
TEST(AcceleratorTest, HotkeyTextBecomesAcceleratorText) {
    struct Case {
        std::string hotkey, accel;
        bool has_key;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Win+R", "Ctrl+Super+R", true}, {"Ctrl+CapsLock+R", "Ctrl+R", true},
        {"Ctrl+Alt", "Ctrl+Alt", false},      {" Ctrl + + Shift+F5 ", "Ctrl+Shift+F5", true},
        {"CapsLock", "", false},              {"ctrl+x", "ctrl+x", true},  // exact capitalisation only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hotkey);
        const auto a = to_accelerator(c.hotkey);
        EXPECT_EQ(a.text, c.accel);
        EXPECT_EQ(a.has_key, c.has_key);
    }
}

// Here letter case does not matter and modifiers come out in a fixed order, so "super+ctrl+r"
// reads back as "Ctrl+Super+R". Exactly one known key is required: none, two, a mouse button or
// F25 give no value.
TEST(AcceleratorTest, PluginParsesModifiersAndOneKey) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Shift+W", "Ctrl+Shift+W"}, {"super+ctrl+r", "Ctrl+Super+R"}, {"Alt+PageUp", "Alt+PageUp"},
        {"Control+f12", "Ctrl+F12"},      {"Ctrl+Return", "Ctrl+Enter"},    {"Ctrl+Alt", std::nullopt},
        {"Ctrl+A+B", std::nullopt},       {"Ctrl+Mouse4", std::nullopt},    {"Ctrl+F25", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = shell::parse_accelerator(c.text);
        // Once both sides agree on having a value, `*c.canonical` below can be read whenever `a`
        // is set.
        ASSERT_EQ(a.has_value(), c.canonical.has_value());
        if (a) {
            EXPECT_EQ(a->to_string(), *c.canonical);
        }
    }
}

TEST_F(GlobalHotkeysTest, RepeatHotkeyRegistrationReplacesClearsAndRefuses) {
    ASSERT_TRUE(register_repeat_hotkey(*repeat_, "Ctrl+Win+R"));
    EXPECT_TRUE(shortcuts_->is_registered(accel("Ctrl+Super+R")));
    // The log keeps the text as the user wrote it, with "Win", while the plug-in is given "Super".
    EXPECT_TRUE(log_->has("Repeat-last hotkey registered: Ctrl+Win+R"));

    ASSERT_TRUE(register_repeat_hotkey(*repeat_, "Ctrl+CapsLock+R"));
    EXPECT_FALSE(shortcuts_->is_registered(accel("Ctrl+Super+R")));
    EXPECT_TRUE(shortcuts_->is_registered(accel("Ctrl+R")));

    struct Refusal {
        std::string text;
        bool mouse_warning;
    };
    // The first round starts with Ctrl+R still registered, so it also shows that a refused text
    // costs the user the previous shortcut.
    for (const auto& r : std::vector<Refusal>{{"Ctrl+Alt", false}, {"Ctrl+Mouse4", true}, {"Ctrl+Foo", false}}) {
        SCOPED_TRACE(r.text);
        auto result = register_repeat_hotkey(*repeat_, r.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Unsupported hotkey combination: " + r.text);
        EXPECT_EQ(result.error().reason(),
                  r.mouse_warning ? AppErrorReason::HotkeyMouseButton : AppErrorReason::HotkeyUnsupported);
        // The log accumulates over the rounds; including the text in the search keeps the Mouse4
        // warning from counting for "Ctrl+Foo".
        EXPECT_EQ(log_->has("Hotkey '" + r.text + "' uses a mouse button"), r.mouse_warning);
        EXPECT_TRUE(shortcuts_->registered().empty());  // the old one went first
    }

    ASSERT_TRUE(register_repeat_hotkey(*repeat_, "Alt+F9"));
    // Blank text is a request to clear, not an error: it succeeds, removes Alt+F9 and empties the
    // slot.
    ASSERT_TRUE(register_repeat_hotkey(*repeat_, "  "));
    EXPECT_TRUE(shortcuts_->registered().empty());
    EXPECT_FALSE(slot_.get());
    EXPECT_TRUE(log_->has("Repeat-last hotkey cleared"));

    // This time the combination is valid and the plug-in itself refuses it, which gives a reason
    // of its own, HotkeyTaken, with the plug-in's text in the message. The slot must stay empty,
    // as nothing was registered.
    shortcuts_->refuse_next("grabbed by another program");
    auto refused = register_repeat_hotkey(*repeat_, "Alt+F9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to register repeat hotkey: grabbed by another program");
    EXPECT_EQ(refused.error().reason(), AppErrorReason::HotkeyTaken);
    EXPECT_FALSE(slot_.get());
}

TEST_F(GlobalHotkeysTest, RepeatHotkeyTypesTheLastTranscriptIntoTheTarget) {
    ASSERT_TRUE(register_repeat_hotkey(*repeat_, "Ctrl+Alt+R"));
    const auto other = sim_->windows->add_window("Browser", "firefox");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    // The browser is in the foreground while the editor is the remembered target, so text arriving
    // in the editor proves that the remembered window is used.
    hotkeys_.set_last_target_hwnd(static_cast<std::int64_t>(editor_));
    const auto r = accel("Ctrl+Alt+R");

    shortcuts_->fire(r, shell::ShortcutState::Pressed);  // before any dictation
    last_ = "   ";
    shortcuts_->fire(r, shell::ShortcutState::Pressed);  // blank
    EXPECT_TRUE(sim_->input->events().empty());

    last_ = "Ещё раз 😀";
    shortcuts_->fire(r, shell::ShortcutState::Released);  // releases do nothing
    hotkeys_.set_hotkeys_armed(false);
    shortcuts_->fire(r, shell::ShortcutState::Pressed);  // paused
    EXPECT_EQ(typed(editor_), "");

    hotkeys_.set_hotkeys_armed(true);
    // Both settings would add something after a normal insertion; they are switched on to show
    // that a repeat ignores them. It also sends no text:inserted event and adds no segment to the
    // tracker.
    set_setting("insert_trailing_space", true);
    set_setting("send_enter_after_insert", true);
    shortcuts_->fire(r, shell::ShortcutState::Pressed);
    EXPECT_EQ(typed(editor_), "Ещё раз 😀");  // no space, no Enter
    EXPECT_TRUE(events_named("text:inserted").empty());
    EXPECT_TRUE(tracker_.segments().empty());
}

TEST_F(GlobalHotkeysTest, ToggleWindowShortcutHidesThenShows) {
    page_context::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(shell_->create_window(main));
    ASSERT_TRUE(register_toggle_window_hotkey());
    const auto w = accel("Ctrl+Shift+W");
    ASSERT_TRUE(shell_->window_state("main")->visible);

    shortcuts_->fire(w, shell::ShortcutState::Pressed);
    // The release must do nothing: if it toggled as well, the window would be visible again at the
    // next check.
    shortcuts_->fire(w, shell::ShortcutState::Released);
    EXPECT_FALSE(shell_->window_state("main")->visible);
    shortcuts_->fire(w, shell::ShortcutState::Pressed);
    EXPECT_TRUE(shell_->window_state("main")->visible);
    EXPECT_EQ(log_->matching("Toggle window hotkey pressed: Ctrl+Shift+W").size(), 2u);
}

TEST_F(GlobalHotkeysTest, CleanupJoinsThePollingThreadAndClearsTheFlags) {
    hotkeys::PttEnvironment env = poller_env(hotkeys_);
    hotkeys::start_hotkey_listener(env);
    // Both flags are raised by hand so that the checks after the clean-up have something to see
    // cleared.
    hotkeys_.set_is_recording(true);
    hotkeys_.set_key_capture_active(true);

    cleanup_hotkeys(hotkeys_);

    // The clean-up takes the handle out of the state in order to join it, so none is left to take
    // a second time.
    EXPECT_FALSE(hotkeys_.take_hotkey_listener_thread());
    EXPECT_FALSE(hotkeys_.hotkeys_armed());
    EXPECT_FALSE(hotkeys_.is_recording());
    EXPECT_FALSE(hotkeys_.key_capture_active());
    EXPECT_TRUE(log_->has("Hotkey polling thread joined successfully"));
    EXPECT_TRUE(log_->has("Hotkey listener cleanup complete"));
}

// The clean-up stops the thread that polls the state it is handed and joins
// that thread only: cleaning up another state leaves a running poller alone
// (joining it would wait for a stop flag nobody sets).
TEST_F(GlobalHotkeysTest, CleanupOfAnotherStateLeavesThePollerRunning) {
    hotkeys::start_hotkey_listener(poller_env(hotkeys_));
    hotkeys::HotkeyState other;

    cleanup_hotkeys(other);
    EXPECT_FALSE(other.take_hotkey_listener_thread());
    // This message comes before a join, so its absence shows that the clean-up found no thread in
    // `other` to wait for.
    EXPECT_FALSE(log_->has("Waiting for hotkey polling thread to finish..."));

    // Stops the real poller before the fixture is destroyed; its exit is logged once, here and not
    // earlier.
    cleanup_hotkeys(hotkeys_);
    EXPECT_TRUE(log_->has("Hotkey polling thread joined successfully"));
    EXPECT_EQ(log_->matching("Hotkey polling thread exiting").size(), 1u);
}

// A second start without a clean-up lets the first thread go instead of
// replacing a joinable handle (which would end the process); the clean-up
// then joins the second, and the stop flag they share ends both.
TEST_F(GlobalHotkeysTest, SecondStartLetsTheFirstThreadGoAndCleanupStopsBoth) {
    hotkeys::start_hotkey_listener(poller_env(hotkeys_));
    hotkeys::start_hotkey_listener(poller_env(hotkeys_));

    cleanup_hotkeys(hotkeys_);
    // Only the second thread's handle is still held, so there is one join although two threads are
    // stopping.
    EXPECT_EQ(log_->matching("Hotkey polling thread joined successfully").size(), 1u);
    EXPECT_FALSE(hotkeys_.take_hotkey_listener_thread());
    // Nothing joins the first thread, so it may still be running when the clean-up returns. Its
    // exit has to be waited for, both to count it and to keep it from outliving the fixture it
    // polls.
    EXPECT_TRUE(brimvale::test::eventually(
        [&] { return log_->matching("Hotkey polling thread exiting").size() == 2; }));
}

}  // namespace
}  // namespace brimvale::text_insertion::test
