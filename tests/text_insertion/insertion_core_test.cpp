// The insertion core: focus restore, Auto, stuck modifiers, the fallback
// order, one insertion at a time, and the insert_text command body.

#include "insertion_test_support.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text_insertion/insertion_core.hpp"
#include "platform/compositor_windows.hpp"
#include "platform/sim/sim_toplevels.hpp"
#include "text_insertion/insertion_lock.hpp"
#include "commands/insert_text_command.hpp"

#include <thread>

namespace brimvale::text_insertion::test {
namespace {

using commands::insert_text_now;

// The simulated injector with its text path failing on demand, so the
// Unicode strategy fails while key strokes still work.
class TextFailingInjector final : public platform::InputInjector {
public:
    explicit TextFailingInjector(std::shared_ptr<platform::InputInjector> inner) : inner_(std::move(inner)) {}
    platform::Result<void> key_down(std::string_view key) override { return inner_->key_down(key); }
    platform::Result<void> key_up(std::string_view key) override { return inner_->key_up(key); }
    platform::Result<void> type_text(std::string_view utf8) override {
        if (fail_text) return platform::fail("no unicode here");
        return inner_->type_text(utf8);
    }
    bool fail_text = true;

private:
    std::shared_ptr<platform::InputInjector> inner_;
};

class InsertionCoreTest : public InsertionFixture {};

TEST(InsertMethodTest, ParsesTrimmedAndCaseInsensitive) {
    const std::vector<std::pair<std::string, InsertMethod>> cases = {
        {"unicode", InsertMethod::Unicode}, {" Clipboard ", InsertMethod::Clipboard}, {"KEYBOARD", InsertMethod::Keyboard},
        {"auto", InsertMethod::Auto},       {"", InsertMethod::Auto},                 {"paste", InsertMethod::Auto},
    };
    for (const auto& [text, method] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_insert_method(text), method);
    }
}

TEST_F(InsertionCoreTest, EmptyTextTouchesNothing) {
    const auto other = sim_->windows->add_window("Other", "other");
    auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {other, "", InsertMethod::Unicode});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->to_json(), (Json{{"method_used", "none"}, {"chars_inserted", 0}, {"duration_ms", 0}}));
    EXPECT_EQ(sim_->windows->focus_requests(), 0u);
    EXPECT_TRUE(sim_->input->events().empty());
}

TEST_F(InsertionCoreTest, TargetInFrontIsNotReactivated) {
    ASSERT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "x", InsertMethod::Unicode}));
    EXPECT_EQ(sim_->windows->focus_requests(), 0u);
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(InsertionCoreTest, TargetBehindAnotherWindowIsBroughtBack) {
    const auto other = sim_->windows->add_window("Browser", "firefox");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "back", InsertMethod::Auto});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(typed(editor_), "back");
    EXPECT_EQ(typed(other), "");
    EXPECT_EQ(sim_->windows->focus_requests(), 1u);
    EXPECT_EQ(outcome->duration_ms, 60u);  // the focus settle counts
}

TEST_F(InsertionCoreTest, TargetThatNeverGainsFocusAbortsWithoutTyping) {
    const auto other = sim_->windows->add_window("Browser", "firefox");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "lost", InsertMethod::Unicode});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(),
              "Command error: Target window 0x" + fmt::format("{:X}", editor_) +
                  " did not gain focus; insertion aborted (clipboard fallback)");
    EXPECT_EQ(typed(other), "");
    EXPECT_EQ(typed(editor_), "");
    EXPECT_EQ(sim_->windows->focus_requests(), 2u);
    EXPECT_EQ(log_->matching("did not land on target").size(), 2u);
}

TEST_F(InsertionCoreTest, AutoChoosesByWindowClass) {
    struct Case {
        std::string cls;
        bool with_target;
        std::string used;
    };
    const std::vector<Case> cases = {
        {"CASCADIA_HOSTING_WINDOW_CLASS", true, "clipboard"},
        {"konsole", true, "clipboard"},
        {"firefox", true, "unicode"},
        {"XTerm", true, "clipboard"},
        {"konsole", false, "unicode"},  // no target: no class to look at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        const auto w = sim_->windows->add_window("w", c.cls);
        if (c.cls == "XTerm") {
            ASSERT_TRUE(sim_->windows->set_paste_keys(w, platform::sim::SimPasteKeys::ShiftInsertPrimary));
        }
        ASSERT_TRUE(sim_->windows->set_foreground(w));
        std::optional<WindowId> target;
        if (c.with_target) target = w;
        auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {target, "t", InsertMethod::Auto});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->method_used, c.used);
        EXPECT_EQ(typed(w), "t");
    }
    EXPECT_TRUE(log_->has("Inserting into: no target hwnd, strategy=Unicode"));
    EXPECT_TRUE(log_->has("class=\"konsole\", title=\"w\", terminal=true, strategy=Clipboard"));
}

TEST_F(InsertionCoreTest, LongTitlesAreCutInTheLogLine) {
    const std::string title = std::string(55, 'a') + "ёёёёёёёёёё";  // 65 characters
    const auto w = sim_->windows->add_window(title, "app");
    ASSERT_TRUE(sim_->windows->set_foreground(w));
    ASSERT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {w, "t", InsertMethod::Unicode}));
    EXPECT_TRUE(log_->has("title=\"" + std::string(55, 'a') + "ёё...\""));
}

TEST_F(InsertionCoreTest, StuckModifierIsReleasedUnlessTheRecordingHoldsIt) {
    ASSERT_TRUE(sim_->keyboard->set_key("rctrl", true));
    ASSERT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "a", InsertMethod::Unicode}));
    EXPECT_FALSE(sim_->keyboard->snapshot()->is_down("ctrl"));
    EXPECT_TRUE(log_->has("Releasing stuck modifier key: VK=0x11"));
    EXPECT_EQ(clock_.sleeps().front(), 50ms);

    // Push-to-talk Ctrl+Alt still recording: its Ctrl stays down, Shift does not.
    ASSERT_TRUE(hotkeys_.set_recording_hotkey("ctrl+alt"));
    hotkeys_.set_is_recording(true);
    ASSERT_TRUE(sim_->keyboard->set_key("lctrl", true));
    ASSERT_TRUE(sim_->keyboard->set_key("lshift", true));
    EXPECT_TRUE(release_stuck_modifiers(*platform_, hotkeys_));
    EXPECT_TRUE(sim_->keyboard->snapshot()->is_down("ctrl"));
    EXPECT_FALSE(sim_->keyboard->snapshot()->is_down("shift"));
    EXPECT_TRUE(log_->has("Not releasing VK=0x11 — held for active recording (combo-aware guard)"));
}

TEST_F(InsertionCoreTest, OnlyTheHandedHotkeyStatesRecordingKeepsItsModifiersDown) {
    // Another poller records with Ctrl+Alt; the state this insertion is
    // handed does not record, so the stuck Ctrl is released.
    hotkeys::HotkeyState other;
    ASSERT_TRUE(other.set_recording_hotkey("ctrl+alt"));
    other.set_is_recording(true);
    ASSERT_TRUE(sim_->keyboard->set_key("lctrl", true));
    ASSERT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "a", InsertMethod::Unicode}));
    EXPECT_FALSE(sim_->keyboard->snapshot()->is_down("ctrl"));

    // The handed state's own recording combination is the one that counts:
    // Shift+Alt recording keeps Shift down and lets Ctrl go.
    ASSERT_TRUE(hotkeys_.set_recording_hotkey("shift+alt"));
    hotkeys_.set_is_recording(true);
    ASSERT_TRUE(sim_->keyboard->set_key("lctrl", true));
    ASSERT_TRUE(sim_->keyboard->set_key("lshift", true));
    EXPECT_TRUE(release_stuck_modifiers(*platform_, hotkeys_));
    EXPECT_FALSE(sim_->keyboard->snapshot()->is_down("ctrl"));
    EXPECT_TRUE(sim_->keyboard->snapshot()->is_down("shift"));
}

TEST_F(InsertionCoreTest, UnicodeFallsBackToClipboardThenKeyboard) {
    auto flaky = std::make_shared<TextFailingInjector>(platform_->input);
    auto p = std::make_shared<platform::Platform>(*platform_);
    p->input = flaky;
    sim_->clipboard->fail_next(100, "held by another program");

    auto outcome = insert_text_locked(*p, clock_, hotkeys_, {editor_, "abc", InsertMethod::Unicode});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->method_used, "keyboard");
    EXPECT_EQ(outcome->chars_inserted, 3u);
    EXPECT_EQ(typed(editor_), "abc");
    EXPECT_TRUE(log_->has("Unicode strategy failed: Command error: SendInput failed for chunk 0"));
    EXPECT_TRUE(log_->has("Clipboard strategy failed: Command error: " + std::string(kClipboardLockedError)));

    // An explicit method has no fallback.
    sim_->windows->clear_typed(editor_);
    auto explicit_unicode = insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "abc", InsertMethod::Clipboard});
    EXPECT_FALSE(explicit_unicode);
    EXPECT_EQ(typed(editor_), "");
}

TEST_F(InsertionCoreTest, ConcurrentInsertionsNeverInterleave) {
    set_setting("insert_chunk_size", 1);
    set_setting("insert_chunk_delay_ms", 1);
    clock_.on_sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
    const std::string a(40, 'a'), b(40, 'b');
    std::thread ta([&] { EXPECT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, a, InsertMethod::Unicode})); });
    std::thread tb([&] { EXPECT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, b, InsertMethod::Unicode})); });
    ta.join();
    tb.join();
    const auto text = typed(editor_);
    EXPECT_TRUE(text == a + b || text == b + a) << text;
    EXPECT_FALSE(insertion_lock().held());
}

TEST_F(InsertionCoreTest, InsertTextCommandReadsTheSettingForAuto) {
    set_setting("insert_method", "keyboard");
    auto r = insert_text_now(*platform_, clock_, hotkeys_, events_, "Hi", std::string("auto"), static_cast<std::int64_t>(editor_));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"method_used", "keyboard"}, {"chars_inserted", 2}}));
    r = insert_text_now(*platform_, clock_, hotkeys_, events_, "!", std::string("unicode"), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["method_used"], "unicode");
    EXPECT_EQ(typed(editor_), "Hi!");
}

TEST_F(InsertionCoreTest, InsertTextCommandTypesNoControlBytes) {
    const std::string hostile = std::string("a\x1b" "b\rc\x07", 7) + std::string(1, '\0') + "d\u202e!\te";
    for (const char* method : {"keyboard", "unicode"}) {
        SCOPED_TRACE(method);
        const auto window = sim_->windows->add_window(std::string("Editor ") + method, "editor");
        auto r = insert_text_now(*platform_, clock_, hotkeys_, events_, hostile, std::string(method), static_cast<std::int64_t>(window));
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(typed(window), "ab\ncd!\te");
    }
}

// Texts over the typing bound are never typed key by key: Auto pastes them,
// the typing methods refuse them with the bound in the message.
TEST_F(InsertionCoreTest, TextOverTheTypingBoundIsPastedOrRefused) {
    const std::string text(100'000, 'a');
    struct Case {
        InsertMethod method;
        std::optional<std::string> used;  // nothing: refused
    };
    const std::vector<Case> cases = {
        {InsertMethod::Auto, "clipboard"},
        {InsertMethod::Clipboard, "clipboard"},
        {InsertMethod::Keyboard, std::nullopt},
        {InsertMethod::Unicode, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(method_log_name(c.method));
        sim_->windows->clear_typed(editor_);
        sim_->input->clear_events();
        auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {editor_, text, c.method});
        if (c.used) {
            ASSERT_TRUE(outcome) << outcome.error().display();
            EXPECT_EQ(outcome->method_used, *c.used);
            EXPECT_EQ(typed(editor_), text);
            EXPECT_LT(sim_->input->events().size(), 10u);  // a paste, not 100,000 keys
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(),
                      "Text of 100000 characters is too long to type key by key (at most 20000); the clipboard "
                      "method inserts it");
            EXPECT_EQ(outcome.error().code(), ErrorCode::InvalidArgument);
            EXPECT_TRUE(sim_->input->events().empty());
        }
    }
    // One character over the bound is over it; the bound itself is typed.
    EXPECT_FALSE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, std::string(kMaxTypedChars + 1, 'b'), InsertMethod::Keyboard}));
    sim_->windows->clear_typed(editor_);
    ASSERT_TRUE(insert_text_locked(*platform_, clock_, hotkeys_, {editor_, std::string(kMaxTypedChars, 'b'), InsertMethod::Unicode}));
    EXPECT_EQ(typed(editor_), std::string(kMaxTypedChars, 'b'));
}

// A target of 0 is no window: nothing is focused, the text goes to the
// window in front.
TEST_F(InsertionCoreTest, TargetZeroIsNoTarget) {
    auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {WindowId{0}, "here", InsertMethod::Unicode});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(typed(editor_), "here");
    EXPECT_EQ(sim_->windows->focus_requests(), 0u);
    EXPECT_TRUE(log_->has("Inserting into: no target hwnd"));
}

// A focus request that leaves no window in front has not landed: the keys
// would go nowhere (a Wayland window has the focus), so nothing is sent.
// Without a target and no window in front nothing is sent either, and the
// user's clipboard is not touched by a paste no read could confirm.
TEST_F(InsertionCoreTest, NoWindowInFrontIsNeverALanding) {
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    for (const auto method : {InsertMethod::Auto, InsertMethod::Unicode, InsertMethod::Clipboard, InsertMethod::Keyboard}) {
        SCOPED_TRACE(method_log_name(method));
        ASSERT_TRUE(sim_->windows->set_foreground(0));
        sim_->input->clear_events();
        const auto clipboard_writes = sim_->clipboard->history().size();

        auto targeted = insert_text_locked(*platform_, clock_, hotkeys_, {editor_, "lost words", method});
        ASSERT_FALSE(targeted);
        EXPECT_EQ(targeted.error().message(), focus_error_text(editor_));
        EXPECT_TRUE(log_->has("did not land on target"));

        auto untargeted = insert_text_locked(*platform_, clock_, hotkeys_, {std::nullopt, "lost words", method});
        ASSERT_FALSE(untargeted);
        EXPECT_EQ(untargeted.error().message(), no_focused_window_text());
        EXPECT_EQ(untargeted.error().code(), ErrorCode::Unsupported);

        EXPECT_TRUE(sim_->input->events().empty());
        EXPECT_EQ(sim_->clipboard->history().size(), clipboard_writes);
    }
    EXPECT_EQ(typed(editor_), "");
}

// A native Wayland window in front, named by the compositor: the window
// system's own keys (XTest into Xwayland) never reach it, so neither the key
// methods nor the keyboard fallback after a failed paste count a landing.
// Keys through the compositor do reach it.
TEST_F(InsertionCoreTest, KeysOfTheWindowSystemNeverLandInANativeWaylandWindow) {
    auto compositor = std::make_shared<platform::sim::SimToplevels>();
    const auto foot = compositor->open("foot", "~");
    compositor->set_activated(foot);
    ASSERT_TRUE(sim_->windows->set_foreground(0));
    platform_->windows = std::make_shared<platform::CompositorWindowSystem>(sim_->windows, compositor);
    const WindowId native = platform::wayland_window_id(foot);
    ASSERT_EQ(foreground_window(*platform_->windows), native);

    struct Case {
        InsertMethod method;
        std::optional<WindowId> target;
    };
    for (const Case c : {Case{InsertMethod::Unicode, std::nullopt}, Case{InsertMethod::Keyboard, std::nullopt},
                         Case{InsertMethod::Unicode, native}, Case{InsertMethod::Clipboard, std::nullopt}}) {
        SCOPED_TRACE(method_log_name(c.method));
        sim_->input->clear_events();
        auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {c.target, "native words", c.method});
        ASSERT_FALSE(outcome) << "reported " << outcome->method_used;
        EXPECT_FALSE(log_->has("falling back to keyboard"));
    }
    EXPECT_EQ(typed(editor_), "");

    sim_->input->set_types_into_unnamed_focus(true);
    sim_->input->clear_events();
    auto typed_through = insert_text_locked(*platform_, clock_, hotkeys_, {std::nullopt, "native words", InsertMethod::Unicode});
    EXPECT_TRUE(typed_through) << typed_through.error().display();
    EXPECT_FALSE(sim_->input->events().empty());
    sim_->input->set_types_into_unnamed_focus(false);
}

// Typed through the compositor (a Wayland virtual keyboard), text reaches the
// window that has the focus although no window reads as focused; a paste
// still cannot be confirmed there and is refused as before.
TEST_F(InsertionCoreTest, TextTypedThroughTheCompositorNeedsNoNamedWindow) {
    sim_->input->set_types_into_unnamed_focus(true);
    ASSERT_TRUE(sim_->windows->set_foreground(0));
    struct Case {
        InsertMethod method;
        bool typed;
    };
    for (const Case c : {Case{InsertMethod::Unicode, true}, Case{InsertMethod::Auto, true},
                         Case{InsertMethod::Clipboard, false}, Case{InsertMethod::Keyboard, false}}) {
        SCOPED_TRACE(method_log_name(c.method));
        sim_->input->clear_events();
        auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {std::nullopt, "native words", c.method});
        EXPECT_EQ(outcome.has_value(), c.typed);
        EXPECT_EQ(sim_->input->events().empty(), !c.typed);
        if (!c.typed) {
            EXPECT_EQ(outcome.error().message(), no_focused_window_text());
        }
    }
    // Where the compositor's clipboard tells every read, the clipboard method
    // pastes there too (nobody reads here: the paste is not taken).
    sim_->clipboard->set_confirms_unnamed_reader(true);
    sim_->input->clear_events();
    auto pasted = insert_text_locked(*platform_, clock_, hotkeys_, {std::nullopt, "native words", InsertMethod::Clipboard});
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(), paste_not_taken_text(TerminalPaste::PrimaryShiftInsert));
    EXPECT_FALSE(sim_->input->events().empty());
    sim_->clipboard->set_confirms_unnamed_reader(false);
    sim_->input->set_types_into_unnamed_focus(false);
}

// The insert_text command stopped by Escape leaves the rest on the clipboard
// and tells it as a dictation's stopped typing does; the answer stays the
// Cancelled error, so the page does not put the whole text there again.
TEST_F(InsertionCoreTest, InsertTextCommandStoppedLeavesTheRestOnTheClipboard) {
    const std::string text = "words typed from the history window until the user presses escape";
    set_setting("insert_chunk_size", 4);
    std::size_t seen = 0;
    sim_->input->set_event_hook([&](const platform::sim::InjectedEvent&) {
        if (++seen == 5) {
            ASSERT_TRUE(sim_->keyboard->set_key("escape", true));
        }
    });
    auto r = insert_text_now(*platform_, clock_, hotkeys_, events_, text, std::string("unicode"),
                             static_cast<std::int64_t>(editor_));
    sim_->input->set_event_hook(nullptr);
    ASSERT_TRUE(sim_->keyboard->set_key("escape", false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
    const std::string landed = typed(editor_);
    ASSERT_GT(landed.size(), 0u);
    ASSERT_LT(landed.size(), text.size());
    EXPECT_EQ(landed + sim_->clipboard->current_text().value_or(""), text);
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["stopped"], true);
    EXPECT_EQ(errors[0].payload["clipboard_fallback"], true);
    EXPECT_EQ(errors[0].payload["is_partial"], false);
}

}  // namespace
}  // namespace brimvale::text_insertion::test
