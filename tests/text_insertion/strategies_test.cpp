// The Unicode, keyboard and clipboard strategies on the simulated desktop:
// what lands in the focused window, which keys were injected, the pacing, and
// the user's clipboard around a paste.

#include "insertion_test_support.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text_insertion/insertion_core.hpp"
#include "text_insertion/key_strategies.hpp"
#include "text_insertion/window_helpers.hpp"

#include <numeric>
#include <utility>

namespace brimvale::text_insertion::test {
namespace {

using Kind = platform::sim::InjectedEvent::Kind;

// A compact trace of injected events: "T:abc" typed text, "+enter" key down,
// "-enter" key up.
std::vector<std::string> trace(const std::vector<platform::sim::InjectedEvent>& events) {
    // Events are listed in the order they were injected, one entry per event, so both the order of
    // keys and the borders between text chunks stay visible to an exact comparison.
    std::vector<std::string> out;
    for (const auto& e : events) {
        // The "T:" prefix keeps typed text apart from key events: a typed plus sign reads "T:+",
        // while a key press starts with a bare "+".
        if (e.kind == Kind::Text) out.push_back("T:" + e.text);
        else out.push_back((e.kind == Kind::KeyDown ? "+" : "-") + e.key);
    }
    return out;
}

// Adds nothing to the shared fixture; it gives the Unicode and keyboard tests a suite name of
// their own, so they can be filtered apart from the clipboard tests.
class StrategyTest : public InsertionFixture {};

// Goes through insert_text_locked rather than the strategy functions, so the choice of strategy
// and the name it reports are checked together with the text.
TEST_F(StrategyTest, EveryStrategyPutsTheExactTextIntoTheFocusedWindow) {
    struct Case {
        std::string text;
        InsertMethod method;
        std::string used;
    };
    // The keyboard cases include Cyrillic and an emoji on purpose: characters sent as Unicode text
    // within that strategy must still leave "keyboard" as the reported method.
    const std::vector<Case> cases = {
        {"Hello, world", InsertMethod::Unicode, "unicode"},
        {"Привет, мир! Ёж", InsertMethod::Unicode, "unicode"},
        {"smile 😀 and 漢字", InsertMethod::Unicode, "unicode"},
        {"Hello, World 42", InsertMethod::Keyboard, "keyboard"},
        {"Съешь ещё 😀", InsertMethod::Keyboard, "keyboard"},
        {"pasted Ünïcödé 😀 текст", InsertMethod::Clipboard, "clipboard"},
        {"two\nlines", InsertMethod::Unicode, "unicode"},
        {"two\nlines", InsertMethod::Keyboard, "keyboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.used);
        // The cases share one editor window, so its text has to be emptied first or the exact
        // comparison below would also see what earlier cases typed.
        sim_->windows->clear_typed(editor_);
        auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {editor_, c.text, c.method});
        // An ASSERT rather than an EXPECT, because the lines below dereference the outcome; a
        // failure here ends the whole test, not just this case.
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(typed(editor_), c.text);
        EXPECT_EQ(outcome->method_used, c.used);
        // The count is in code points, not bytes: "smile 😀 and 漢字" counts as 14 although it takes
        // 21 bytes in UTF-8, and the line break in "two\nlines" counts as one of 9.
        EXPECT_EQ(outcome->chars_inserted, code_point_count(c.text));
    }
}

TEST_F(StrategyTest, UnicodeSendsLineBreaksAsEnterAndCountsThem) {
    // The strategy is called directly with the input port and no window, so the events seen are
    // exactly those the strategy itself produced.
    auto n = unicode_strategy(*platform_->input, clock_, "a\nb", SettingsSnapshot::current());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    // A line break ends the current run of text: "a" goes out first, then the Enter press and
    // release, then "b" as a new text event. Sending the keys out of turn would misplace the
    // break.
    EXPECT_EQ(trace(sim_->input->events()), (std::vector<std::string>{"T:a", "+enter", "-enter", "T:b"}));

    // The recorded events pile up across calls, so they are dropped here to let the second trace
    // start at "T:x".
    sim_->input->clear_events();
    // Two breaks in a row must give two full Enter strokes with no empty text event between them.
    // A lone CR is not treated as a line break; it stays in the text next to "y".
    n = unicode_strategy(*platform_->input, clock_, "x\n\ny\r", SettingsSnapshot::current());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);  // x, Enter, Enter, y, CR
    EXPECT_EQ(trace(sim_->input->events()),
              (std::vector<std::string>{"T:x", "+enter", "-enter", "+enter", "-enter", "T:y\r"}));
}

TEST_F(StrategyTest, UnicodeChunksFollowTheSettingsWithThePauseBetween) {
    struct Case {
        Json chunk_size;
        std::string text;
        std::vector<std::string> sent;
    };
    // Longer than the cap on the chunk size, so a setting of 5000 still gives two events, one of
    // 1000 and one of 500 characters.
    const std::string long_text(1500, 'q');
    const std::vector<Case> cases = {
        {3, "abcdefg", {"T:abc", "T:def", "T:g"}},
        {0, "abc", {"T:a", "T:b", "T:c"}},  // 0 counts as 1
        {5000, long_text, {"T:" + std::string(1000, 'q'), "T:" + std::string(500, 'q')}},  // capped at 1000
        {2, "ёж😀z", {"T:ёж", "T:😀z"}},  // chunks count code points, not bytes
    };
    // Set once before the loop, since the cases change the chunk size alone. The 7 ms value makes
    // the pauses recognisable as coming from this setting.
    set_setting("insert_chunk_delay_ms", 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk_size.dump());
        // Must come before SettingsSnapshot::current() is taken below, as the strategy works from
        // the snapshot it is handed.
        set_setting("insert_chunk_size", c.chunk_size);
        sim_->input->clear_events();
        // Leaves just this case's pauses to compare: "abcdefg" in chunks of 3 is three sends and
        // so two pauses of 7 ms. The expected count is the number of sends minus one in unsigned
        // arithmetic, so a case must expect at least one send.
        clock_.clear_sleeps();
        ASSERT_TRUE(unicode_strategy(*platform_->input, clock_, c.text, SettingsSnapshot::current()));
        EXPECT_EQ(trace(sim_->input->events()), c.sent);
        // One pause between chunks, none after the last.
        EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>(c.sent.size() - 1, 7ms));
    }
}

TEST_F(StrategyTest, UnicodeFailureNamesTheChunk) {
    set_setting("insert_chunk_size", 2);
    // One event passes and the next fails. With a chunk size of 2, "ab" goes out as chunk 0 and
    // "cd" fails as chunk 1, so the number in the message counts from zero and "ef" is never
    // reached.
    sim_->input->fail_after(1);
    auto r = unicode_strategy(*platform_->input, clock_, "abcdef", SettingsSnapshot::current());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Command error: SendInput failed for chunk 1 (GetLastError may have details)");
}

TEST_F(StrategyTest, KeyboardUsesRealKeysWithShiftAndUnicodeForTheRest) {
    // One sample for each path: a capital that needs Shift, a small letter, the named space key, a
    // digit, and two characters sent as text. Shift is held around the "A" alone and released
    // before "b", which would otherwise come out as a capital.
    auto n = keyboard_strategy(*platform_->input, clock_, "Ab 1!ж");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ(trace(sim_->input->events()),
              (std::vector<std::string>{"+shift", "+a", "-a", "-shift", "+b", "-b", "+space", "-space", "+1", "-1",
                                        "T:!", "T:ж"}));
    // Key strokes and text events have to merge into one string in the right order, which the
    // trace alone does not show.
    EXPECT_EQ(typed(editor_), "Ab 1!ж");
}

TEST_F(StrategyTest, KeyboardPausesAfterEveryTenthCharacter) {
    // 25 characters give pauses after the 10th and the 20th; the remaining five end the text
    // without another one.
    ASSERT_TRUE(keyboard_strategy(*platform_->input, clock_, std::string(25, 'x')));
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{5ms, 5ms}));
}

TEST_F(StrategyTest, KeyboardFailureNamesTheCharacter) {
    sim_->input->fail_after(4);  // two strokes of two events each
    auto r = keyboard_strategy(*platform_->input, clock_, "abc");
    ASSERT_FALSE(r);
    // The count starts at zero: "a" and "b" use up the four events that pass, so the press of "c"
    // is the one that fails, at index 2.
    EXPECT_EQ(r.error().message(), "SendInput (keyboard) failed at char 2");
    EXPECT_FALSE(sim_->keyboard->snapshot()->is_down("c"));  // the release still went out
}

// A separate suite name for the paste tests, again with nothing added to the shared fixture.
class ClipboardStrategyTest : public InsertionFixture {};

TEST_F(ClipboardStrategyTest, UserContentIsBackAfterThePaste) {
    // Stands for a copy made by another program before the insertion; this is the content the
    // strategy has to save and put back.
    sim_->clipboard->set_external("the user's own text");
    auto n = clipboard_strategy(*platform_, clock_, "вставка 😀", editor_, SettingsSnapshot::current());
    ASSERT_TRUE(n);
    // Seven letters, a space and one emoji make 9 code points; the emoji counts once despite its
    // four bytes.
    EXPECT_EQ(*n, 9u);
    EXPECT_EQ(typed(editor_), "вставка 😀");
    EXPECT_EQ(sim_->clipboard->current_text(), "the user's own text");
    const auto history = sim_->clipboard->history();
    // An ASSERT, since the entries are indexed below. Exactly three entries also means that the
    // strategy wrote twice, once for the paste and once for the restore.
    ASSERT_EQ(history.size(), 3u);  // user, our text, restored
    EXPECT_EQ(history[1].text, "вставка 😀");
    // With the default setting both of the strategy's own writes carry the hidden mark, including
    // the one that puts the user's text back.
    EXPECT_TRUE(history[1].hidden);
    EXPECT_TRUE(history[2].hidden);
    // The waits: the paste delay, then the restore delay.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 300ms}));
    EXPECT_TRUE(log_->has("Using Ctrl+V for paste"));
}

TEST_F(ClipboardStrategyTest, ThePasteKeysGoThroughTheOwnDeviceOnlyWhereTheSettingAsksAndOneExists) {
    const std::vector<std::string> ctrl_v = {"+ctrl", "+v", "-v", "-ctrl"};
    struct Case {
        bool setting;
        bool device;
        bool through_device;
    };
    // Kept aside because the loop replaces the platform's pointer with null to play a machine
    // without the device, and the next case that has one needs it again.
    const auto device = platform_->paste_keys;
    for (const auto& c : std::vector<Case>{{false, true, false}, {true, true, true}, {true, false, false}}) {
        SCOPED_TRACE(::testing::Message() << "setting " << c.setting << ", device " << c.device);
        set_setting("paste_through_uinput", c.setting);
        // The setting alone is not enough: with a null device the strategy falls back to the
        // ordinary input and still succeeds, as the third case shows.
        platform_->paste_keys = c.device ? device : nullptr;
        sim_->input->clear_events();
        sim_->paste_keys->clear_events();
        sim_->windows->clear_typed(editor_);
        ASSERT_TRUE(clipboard_strategy(*platform_, clock_, "pasted", editor_, SettingsSnapshot::current()));
        EXPECT_EQ(typed(editor_), "pasted");
        // Together with the next check this shows that the keys took exactly one route. Sending
        // them by both would paste the text twice.
        EXPECT_EQ(trace(sim_->paste_keys->events()), c.through_device ? ctrl_v : std::vector<std::string>{});
        EXPECT_EQ(trace(sim_->input->events()), c.through_device ? std::vector<std::string>{} : ctrl_v);
    }
}

TEST_F(ClipboardStrategyTest, VisibleBehaviourLeavesTheTextUnmarked) {
    set_setting("clipboard_behaviour", "visible");
    sim_->clipboard->set_external("mine");
    ASSERT_TRUE(clipboard_strategy(*platform_, clock_, "x", editor_, SettingsSnapshot::current()));
    const auto history = sim_->clipboard->history();
    ASSERT_EQ(history.size(), 3u);
    // Entry 1 is the pasted text and entry 2 the restored one; the setting has to reach both
    // writes, the opposite of the default seen above.
    EXPECT_FALSE(history[1].hidden);
    EXPECT_FALSE(history[2].hidden);
}

TEST_F(ClipboardStrategyTest, AnotherWriterDuringTheRestoreDelayKeepsItsContent) {
    sim_->clipboard->set_external("mine");
    // Differs from the 50 ms paste delay, so the hook below can tell the restore delay from it by
    // its length.
    set_setting("insert_restore_delay_ms", 120);
    // The fake clock calls this from within the sleep, which puts the foreign copy after the paste
    // keys and before the restore.
    clock_.on_sleep = [this](std::chrono::milliseconds d) {
        if (d == 120ms) sim_->clipboard->set_external("copied by the target");
    };
    ASSERT_TRUE(clipboard_strategy(*platform_, clock_, "text", editor_, SettingsSnapshot::current()));
    // Before restoring, the strategy has to notice that the clipboard no longer holds its own
    // write. Putting "mine" back blindly would destroy the newer content.
    EXPECT_EQ(sim_->clipboard->current_text(), "copied by the target");
    EXPECT_TRUE(log_->has("external change detected"));
}

TEST_F(ClipboardStrategyTest, EmptyClipboardBeforeLeavesThePastedText) {
    // Nothing was copied before this call, so there is nothing to save. The pasted text then stays
    // where it is instead of being replaced by an empty clipboard.
    ASSERT_TRUE(clipboard_strategy(*platform_, clock_, "stays", editor_, SettingsSnapshot::current()));
    EXPECT_EQ(sim_->clipboard->current_text(), "stays");
    EXPECT_TRUE(log_->has("Clipboard: no original content to restore"));
}

TEST_F(ClipboardStrategyTest, BusyClipboardIsRetriedWithGrowingWaitsThenGivenUp) {
    sim_->clipboard->set_external("mine");
    // Three failing clipboard calls cost three waits, 50, 100 and 200 ms, and the next attempt
    // goes through, so the insertion as a whole still succeeds.
    sim_->clipboard->fail_next(3, "busy");
    ASSERT_TRUE(clipboard_strategy(*platform_, clock_, "ok", editor_, SettingsSnapshot::current()));
    auto sleeps = clock_.sleeps();
    // Guards the iterator arithmetic below. Just the first three sleeps are compared, because the
    // usual paste and restore delays follow them.
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(sleeps.begin(), sleeps.begin() + 3),
              (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms}));
    EXPECT_EQ(typed(editor_), "ok");

    clock_.clear_sleeps();
    // Six failures use up every attempt. There are five waits between them, doubling from 50 to
    // 400 ms and then held at 500 instead of 800, and none after the last attempt.
    sim_->clipboard->fail_next(6, "busy");
    auto r = clipboard_strategy(*platform_, clock_, "never", editor_, SettingsSnapshot::current());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kClipboardLockedError);
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms, 500ms}));
}

// Each kind of window gets the paste key it takes, under the clipboard
// method and under Auto; xterm-like terminals paste the PRIMARY selection,
// which holds the user's selection again afterwards.
TEST_F(ClipboardStrategyTest, EveryTerminalGetsThePasteItAccepts) {
    using platform::sim::SimPasteKeys;
    // The class is what the window shows to the strategy, while "takes" is what the simulated
    // window really accepts. They are set separately, so a wrong choice of keys leaves the window
    // empty instead of passing unnoticed.
    struct Case {
        std::string cls;
        std::string instance;
        SimPasteKeys takes;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> ctrl_v = {"+ctrl", "+v", "-v", "-ctrl"};
    // Modifiers are released in the reverse order of their presses, so the main key is pressed and
    // released while all of them are held.
    const std::vector<std::string> ctrl_shift_v = {"+ctrl", "+shift", "+v", "-v", "-shift", "-ctrl"};
    const std::vector<std::string> shift_insert = {"+shift", "+insert", "-insert", "-shift"};
    const std::vector<Case> cases = {
        {"XTerm", "xterm", SimPasteKeys::ShiftInsertPrimary, shift_insert},
        {"URxvt", "urxvt", SimPasteKeys::ShiftInsertPrimary, shift_insert},
        {"st-256color", "st", SimPasteKeys::ShiftInsertPrimary, shift_insert},
        {"Lxterminal", "lxterminal", SimPasteKeys::CtrlShiftV, ctrl_shift_v},
        {"Xfce4-terminal", "xfce4-terminal", SimPasteKeys::CtrlShiftV, ctrl_shift_v},
        {"qterminal", "qterminal", SimPasteKeys::CtrlShiftV, ctrl_shift_v},
        {"Gnome-terminal", "gnome-terminal-server", SimPasteKeys::CtrlShiftV, ctrl_shift_v},
        {"Alacritty", "Alacritty", SimPasteKeys::CtrlShiftV, ctrl_shift_v},
        {"Mousepad", "mousepad", SimPasteKeys::Editor, ctrl_v},
    };
    for (const auto method : {InsertMethod::Clipboard, InsertMethod::Auto}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.cls + (method == InsertMethod::Auto ? " / auto" : " / clipboard"));
            const bool terminal = c.takes != SimPasteKeys::Editor;
            if (method == InsertMethod::Auto && !terminal) continue;  // Auto types into editors
            // A new window for each case, so its text starts empty and its class and accepted keys
            // are not left over from another terminal.
            const auto w = sim_->windows->add_window("prompt", c.cls);
            ASSERT_TRUE(sim_->windows->set_paste_keys(w, c.takes));
            ASSERT_TRUE(sim_->windows->set_foreground(w));
            sim_->clipboard->set_external("the user's clipboard");
            // The two selections get different texts, so a restore that swapped them or wrote one
            // into both would show up below.
            sim_->clipboard->set_external_primary("the user's selection");
            sim_->input->clear_events();
            auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {w, "ls -la ~", method});
            ASSERT_TRUE(outcome) << outcome.error().display();
            EXPECT_EQ(outcome->method_used, "clipboard");
            EXPECT_EQ(typed(w), "ls -la ~");
            EXPECT_EQ(trace(sim_->input->events()), c.keys);
            EXPECT_EQ(sim_->clipboard->current_text(), "the user's clipboard");
            // Checked for every window in the table, also for those that paste with Ctrl+V or
            // Ctrl+Shift+V: the user's selection must be intact whichever route was taken.
            EXPECT_EQ(sim_->clipboard->current_primary(), "the user's selection");
        }
    }
    // With no selection before, the PRIMARY selection is given up again.
    const auto xterm = sim_->windows->add_window("prompt", "XTerm");
    ASSERT_TRUE(sim_->windows->set_paste_keys(xterm, SimPasteKeys::ShiftInsertPrimary));
    ASSERT_TRUE(sim_->windows->set_foreground(xterm));
    // Here nullopt means that there is no selection at all, which differs from an empty text; the
    // state after the paste has to be nullopt again.
    sim_->clipboard->set_external_primary(std::nullopt);
    ASSERT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {xterm, "pwd", InsertMethod::Clipboard}));
    EXPECT_EQ(typed(xterm), "pwd");
    EXPECT_EQ(sim_->clipboard->current_primary(), std::nullopt);
}

// A paste the target's program did not read (a window that takes none of the
// keys sent) is an error, after waiting up to the confirmation bound, also
// when a clipboard manager copied the text meanwhile; the user's clipboard is
// back all the same. With no target, the focused window's program is the one
// that must read it.
TEST_F(ClipboardStrategyTest, APasteTheTargetDidNotReadIsAnErrorNotASuccess) {
    constexpr std::uint64_t kClipboardManager = 9999;  // a program without windows
    struct Case {
        std::string name;
        bool manager_copies;
        bool targeted;
    };
    const std::vector<Case> cases = {
        {"nobody reads", false, true},
        {"a clipboard manager copies the text", true, true},
        {"a clipboard manager copies the text, no target", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The class is not one the strategy knows as a terminal, so it picks the ordinary paste
        // keys, while the window is set to accept Ctrl+Shift+V alone. That mismatch is what leaves
        // the paste unread.
        const auto w = sim_->windows->add_window("prompt", "unknown-terminal");
        ASSERT_TRUE(sim_->windows->set_paste_keys(w, platform::sim::SimPasteKeys::CtrlShiftV));
        // Also matters for the case with no target, where the strategy has to take this focused
        // window's program as the expected reader.
        ASSERT_TRUE(sim_->windows->set_foreground(w));
        sim_->clipboard->set_external("mine");
        clock_.clear_sleeps();
        // The manager copies during the wait that follows the keys, the moment when its read could
        // be mistaken for the target's. The read returns "lost", so the text was indeed on the
        // clipboard, yet it must not count.
        clock_.on_sleep = [&](std::chrono::milliseconds d) {
            if (c.manager_copies && d == std::chrono::milliseconds(kDefaultRestoreDelayMs)) {
                EXPECT_EQ(sim_->clipboard->paste_clipboard(kClipboardManager), "lost");
            }
        };
        auto r = clipboard_strategy(*platform_, clock_, "lost", c.targeted ? std::optional(w) : std::nullopt,
                                    SettingsSnapshot::current());
        // The hook refers to this iteration's variables, so it is removed before they go out of
        // scope.
        clock_.on_sleep = nullptr;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), paste_not_taken_text(TerminalPaste::None));
        EXPECT_EQ(r.error().code(), ErrorCode::Unsupported);
        EXPECT_EQ(typed(w), "");
        // The error path restores too: a failed insertion must not cost the user what they had
        // copied.
        EXPECT_EQ(sim_->clipboard->current_text(), "mine");
        auto sleeps = clock_.sleeps();
        // The first sleep is the paste delay and is skipped. The rest must add up to the bound
        // exactly, so the strategy neither gives up early nor waits longer, however it splits the
        // time.
        const auto waited = std::accumulate(sleeps.begin() + 1, sleeps.end(), 0ms);  // after the paste delay
        EXPECT_EQ(waited, kPasteConfirmBound);
    }
}


// A native Wayland window, which the window system cannot name, gets the
// paste through the compositor: Shift+Insert with the text on the clipboard
// and the primary selection, counted only once some program read the text
// after the keys (a clipboard manager's read before them is no paste), also
// while the window system still names an X11 window it left. Where the
// clipboard cannot tell such a read, nothing is touched; where the
// compositor does not answer, the paste is never sent nor called done.
TEST_F(ClipboardStrategyTest, APasteIntoAWindowNobodyCanNameCountsOnlyWhenTheTextWasRead) {
    struct Case {
        std::string name;
        bool compositor_clipboard;  // reads of the compositor's clipboard are told
        bool window_reads;          // the focused window reads on Shift+Insert
        std::size_t failing_calls;  // clipboard calls that time out
        bool x11_named;             // an X11 window still reads as focused
        bool taken;
        std::vector<std::string> keys;
        bool manager_reads = false;  // a clipboard manager reads each new clipboard at once
    };
    const std::vector<std::string> shift_insert = {"+shift", "+insert", "-insert", "-shift"};
    const std::vector<Case> cases = {
        {"the window reads the text", true, true, 0, false, true, shift_insert},
        {"the window reads, an X11 window named", true, true, 0, true, true, shift_insert},
        {"the window never reads", true, false, 0, false, false, shift_insert},
        {"a clipboard manager reads, the window never", true, false, 0, false, false, shift_insert, true},
        {"a clipboard manager and the window read", true, true, 0, false, true, shift_insert, true},
        {"no compositor clipboard", false, true, 0, false, false, {}},
        {"the compositor never answers", true, true, kClipboardAttempts, false, false, {}},
    };
    constexpr std::uint64_t kClipboardManager = 9999;  // a program without windows
    sim_->input->set_types_into_unnamed_focus(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero stands for a focus that the window system cannot name; the other branch leaves the
        // editor named as focused although the paste is not meant for it.
        ASSERT_TRUE(sim_->windows->set_foreground(c.x11_named ? editor_ : 0));
        sim_->clipboard->set_confirms_unnamed_reader(c.compositor_clipboard);
        sim_->clipboard->set_external("the user's clipboard");
        sim_->clipboard->set_external_primary("the user's selection");
        // Taken after the user's contents are in place, so any growth of the history from here on
        // comes from the strategy's own writes.
        const auto writes = sim_->clipboard->history().size();
        sim_->input->clear_events();
        std::optional<std::string> pasted;
        // The test itself plays the unnamed window: at the press of Insert it reads the primary
        // selection as reader 0, an id other than the manager's. Where the window does not read,
        // "pasted" stays empty.
        sim_->input->set_event_hook([&](const platform::sim::InjectedEvent& e) {
            if (c.window_reads && e.kind == Kind::KeyDown && e.key == "insert") pasted = sim_->clipboard->paste_primary(0);
        });
        // The manager reads both selections as they change: in the paste
        // delay, the first sleep, before the keys.
        bool first_sleep = true;
        clock_.on_sleep = [&](std::chrono::milliseconds d) {
            // The exchange returns true for the first sleep of a case and false from then on, so
            // the manager reads once, before the keys, and cannot be taken for a reader after
            // them.
            const bool paste_delay = std::exchange(first_sleep, false);
            if (c.manager_reads && paste_delay) {
                EXPECT_EQ(d, std::chrono::milliseconds(kDefaultPasteDelayMs));
                EXPECT_EQ(sim_->clipboard->paste_clipboard(kClipboardManager), "ls ~");
                EXPECT_EQ(sim_->clipboard->paste_primary(kClipboardManager), "ls ~");
            }
        };
        // Zero for most cases, which lets every call through. The last case fails as many calls as
        // the strategy has attempts, so the retries run out before any keys are sent.
        sim_->clipboard->fail_next(c.failing_calls, "the Wayland compositor did not answer in time");
        auto r = clipboard_strategy(*platform_, clock_, "ls ~", std::nullopt, SettingsSnapshot::current());
        clock_.on_sleep = nullptr;
        // Both hooks hold references to locals of this iteration and must be gone before it ends.
        sim_->input->set_event_hook(nullptr);
        // Drops any failures not yet used up, so that they cannot leak into the next case.
        sim_->clipboard->fail_next(0, "");
        EXPECT_EQ(r.has_value(), c.taken) << (r ? "" : r.error().display());
        EXPECT_EQ(trace(sim_->input->events()), c.keys);
        if (c.taken) {
            EXPECT_EQ(*r, 4u);
            EXPECT_EQ(pasted, "ls ~");
            // The text belongs to the unnamed window, so the editor must stay empty even in the
            // case where it is still reported as focused.
            EXPECT_EQ(typed(editor_), "");
        } else if (c.failing_calls == 0) {
            // Checked just for the cases without failing calls, where the refusal comes from a
            // missing or unconfirmable read rather than from a clipboard that does not answer.
            EXPECT_EQ(r.error().code(), ErrorCode::Unsupported);
        }
        // No keys expected means that the strategy must stop before its first write. Comparing the
        // contents alone would not prove this, since a write followed by a restore ends with the
        // same text.
        if (c.keys.empty()) {
            EXPECT_EQ(sim_->clipboard->history().size(), writes) << "the user's clipboard was touched";
        }
        // Holds for every case, whether the paste was confirmed, refused or never sent, and for
        // both selections, because this route places the text on each of them.
        EXPECT_EQ(sim_->clipboard->current_text(), "the user's clipboard");
        EXPECT_EQ(sim_->clipboard->current_primary(), "the user's selection");
    }
    // Puts the two simulator switches that this test turned on back to off.
    sim_->clipboard->set_confirms_unnamed_reader(false);
    sim_->input->set_types_into_unnamed_focus(false);
}

}  // namespace
}  // namespace brimvale::text_insertion::test
