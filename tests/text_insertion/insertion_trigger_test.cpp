// The insertion trigger: final and partial texts, the streaming correction of
// partial text in place, events, Enter, and the clipboard fall-back.

#include "insertion_test_support.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text_insertion/window_helpers.hpp"
#include "support/recorded_events.hpp"

#include <future>

namespace brimvale::text_insertion::test {
namespace {

// Runs insertions against the simulated platform and judges them by what the windows, the
// clipboard, the event recorder, the log and the tracker hold afterwards. The two helpers build
// requests that differ only in the partial flag. The tracker keeps its segments from one call to
// the next, so the order of the calls in a test decides whether a text is corrected, appended or
// starts afresh. Hooks on the injector and on the fake clock's sleep change the focus, press
// Escape or hold the worker while an insertion is under way.
InsertionRequest partial(std::string text) { return {"auto", std::move(text), true}; }
InsertionRequest final_text(std::string text) { return {"auto", std::move(text), false}; }

class InsertionTriggerTest : public InsertionFixture {};

// The first partial leaves a 5-character segment in the tracker. The second finds it still young
// and in the same window, so it sends 5 backspaces and types all 11 characters. The common start
// "Hello" is not kept: the whole earlier text is replaced.
TEST_F(InsertionTriggerTest, PartialTextIsCorrectedInPlace) {
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("Hello"));
    // One second keeps the segment inside the 5-second limit for corrections.
    clock_.advance(1s);
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("Hello world"));

    EXPECT_EQ(typed(editor_), "Hello world");
    EXPECT_EQ(key_downs("backspace"), 5u);
    const auto inserted = events_named("text:inserted");
    ASSERT_EQ(inserted.size(), 2u);
    EXPECT_EQ(inserted[0].payload["method_used"], "unicode");
    EXPECT_EQ(inserted[1].payload["method_used"], "correction_unicode");
    EXPECT_EQ(inserted[1].payload["chars_inserted"], 11);
    EXPECT_EQ(inserted[1].payload["is_partial"], true);
    EXPECT_TRUE(inserted[1].payload.contains("duration_ms"));
    EXPECT_TRUE(log_->has("Streaming correction: deleting 5 chars, inserting 11 new chars"));
    // The tracker now holds the corrected text only.
    const auto segs = tracker_.segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].chars, 11u);

    // A third partial replaces the second, including non-Latin text.
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("Привет мир"));
    // The 11 characters of "Hello world" must go first; one backspace too few would leave an "H"
    // in front of this text.
    EXPECT_EQ(typed(editor_), "Привет мир");
}

// "hi 😀" is 4 characters but 7 UTF-8 bytes and 5 UTF-16 units. The 4 backspaces expected here show
// that the tracker counts code points, one key for each.
TEST_F(InsertionTriggerTest, EmojiIsErasedWithOneBackspacePerCharacter) {
    sim_->windows->clear_typed(editor_);
    ASSERT_TRUE(sim_->windows->set_foreground(editor_));
    // This text is put in the window outside the tracker. It stands guard before the insertion: a
    // fifth backspace would eat its trailing space and show in the final comparison.
    sim_->windows->append_typed("keep ");
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("hi 😀"));
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("hi 😀!"));
    EXPECT_EQ(key_downs("backspace"), 4u);
    EXPECT_EQ(typed(editor_), "keep hi 😀!");
}

TEST_F(InsertionTriggerTest, StaleOrForeignSegmentsAreNotCorrected) {
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("old"));
    // Six seconds is past the 5-second limit, so "new" is typed after "old" instead of replacing
    // it.
    clock_.advance(6s);
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("new"));
    EXPECT_EQ(typed(editor_), "oldnew");
    EXPECT_TRUE(log_->has("InsertionTracker: segment too old, cannot correct"));
    EXPECT_TRUE(log_->has("InsertionTracker: segment expired (age: 6.0s > 5.0s)"));

    const auto other = sim_->windows->add_window("Other", "other");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    // The segment of "new" is young enough, but it belongs to the editor. Erasing here would
    // delete text in a window the tracker did not type it into.
    run_insertion(*platform_, tracker_, hotkeys_, other, partial("there"));
    EXPECT_EQ(typed(other), "there");
    EXPECT_EQ(key_downs("backspace"), 0u);
    EXPECT_TRUE(log_->has("InsertionTracker: window changed, cannot correct"));
    EXPECT_LE(tracker_.segments().size(), kMaxTrackedSegments);
}

TEST_F(InsertionTriggerTest, FinalTextResetsTheTrackerAndNeverDeletes) {
    set_setting("insert_trailing_space", true);
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("draft"));
    run_insertion(*platform_, tracker_, hotkeys_, editor_, final_text("Final text"));
    EXPECT_EQ(key_downs("backspace"), 0u);
    EXPECT_EQ(typed(editor_), "draftFinal text ");
    const auto segs = tracker_.segments();
    // One segment, not two: the final text dropped the draft's segment, although the draft itself
    // stays in the window.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].chars, 10u);  // without the trailing space
}

// Correcting 25 characters needs 25 backspaces. The focus moves at the 12th, and the next look at
// the foreground window comes after the 20th, so the correction ends at 20 of 25 and "y" is not
// typed anywhere.
TEST_F(InsertionTriggerTest, WindowSwitchDuringCorrectionStopsAtTheNextCheck) {
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial(std::string(25, 'x')));
    const auto other = sim_->windows->add_window("Chat", "chat");
    std::size_t backspaces = 0;
    sim_->input->set_event_hook([&](const platform::sim::InjectedEvent& e) {
        // The count comes last in the condition, so other events do not raise it, and the
        // comparison with 12 moves the focus once.
        if (e.kind == platform::sim::InjectedEvent::Kind::KeyDown && e.key == "backspace" && ++backspaces == 12) {
            (void)sim_->windows->set_foreground(other);
        }
    });
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("y"));
    // The hook holds references to locals of this test, so it is removed before they go out of
    // scope.
    sim_->input->set_event_hook({});

    EXPECT_EQ(backspaces, 20u);
    EXPECT_EQ(typed(other), "");
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload,
              (Json{{"error", fmt::format("Command error: Foreground window changed during correction (expected 0x{:X}, "
                                          "got Some(0x{:X})); aborting after 20/25 backspaces",
                                          editor_, other)},
                    {"code", "cancelled"},
                    {"is_partial", true},
                    {"clipboard_fallback", false},
                    {"stopped", false}}));
    EXPECT_EQ(tracker_.segments().size(), 1u);  // the segment is kept
    // An aborted partial is not copied to the clipboard, in contrast to a final text whose target
    // is lost.
    EXPECT_FALSE(sim_->clipboard->current_text());
}

// The reports go to the events of the tracker the insertion is handed, not
// to whatever shell the process has installed.
TEST_F(InsertionTriggerTest, ReportsGoToTheTrackersEventsOnly) {
    brimvale::test::RecordedEvents handed;
    InsertionTracker tracker(clock_, handed);
    run_insertion(*platform_, tracker, hotkeys_, editor_, final_text("ok"));
    // From here the editor cannot be brought to the front, so the second insertion takes the
    // failure path. Both kinds of report are thus checked against the handed events.
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    const auto other = sim_->windows->add_window("Browser", "firefox");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    run_insertion(*platform_, tracker, hotkeys_, editor_, final_text("lost"));

    ASSERT_EQ(handed.names(), (std::vector<std::string>{"text:inserted", "text:insert_error"}));
    EXPECT_EQ(handed.named("text:inserted")[0].payload["chars_inserted"], 2);
    // The fixture's recorder listens to the installed shell; a report sent there as well would
    // appear in it.
    EXPECT_TRUE(recorded_.all().empty());
}

TEST_F(InsertionTriggerTest, FinalTextForALostTargetGoesToTheClipboard) {
    const auto other = sim_->windows->add_window("Browser", "firefox");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    set_setting("audio_feedback_error_enabled", true);
    // A volume of 250 is out of range on purpose: the cue must receive 100.
    set_setting("audio_feedback_volume", 250);
    std::vector<std::pair<std::string, std::uint64_t>> cues;
    auto request = final_text("Текст для буфера 😀");
    request.play_error_cue = [&](const std::string& sound, std::uint64_t volume, const std::string&) {
        cues.emplace_back(sound, volume);
    };

    run_insertion(*platform_, tracker_, hotkeys_, editor_, request);

    EXPECT_EQ(typed(other), "");
    EXPECT_EQ(sim_->clipboard->current_text(), "Текст для буфера 😀");
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["clipboard_fallback"], true);
    EXPECT_EQ(errors[0].payload["is_partial"], false);
    EXPECT_NE(errors[0].payload["error"].get<std::string>().find("did not gain focus"), std::string::npos);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].second, 100u);
    EXPECT_TRUE(events_named("text:inserted").empty());
}

TEST_F(InsertionTriggerTest, ClipboardFallbackThatFailsIsReported) {
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    ASSERT_TRUE(sim_->windows->set_foreground(sim_->windows->add_window("x", "x")));
    // The count is large so that repeated attempts at the clipboard fail as well.
    sim_->clipboard->fail_next(100, "busy");
    run_insertion(*platform_, tracker_, hotkeys_, editor_, final_text("t"));
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    // The failed copy brings no second event. The single report says that the text is not on the
    // clipboard, so the user is not told to paste something that is not there.
    EXPECT_EQ(errors[0].payload["clipboard_fallback"], false);
}

TEST_F(InsertionTriggerTest, EnterAfterInsertOnlyForFinalText) {
    set_setting("send_enter_after_insert", true);
    run_insertion(*platform_, tracker_, hotkeys_, editor_, partial("part"));
    EXPECT_EQ(key_downs("enter"), 0u);
    run_insertion(*platform_, tracker_, hotkeys_, editor_, final_text("send"));
    EXPECT_EQ(key_downs("enter"), 1u);
    // The simulated window shows Enter as a newline. The partial stays in front because a final
    // text deletes nothing.
    EXPECT_EQ(typed(editor_), "partsend\n");
    EXPECT_EQ(clock_.sleeps().back(), 50ms);
}

// A spawned insertion stays counted on its tracker through what it does
// after its report, the Enter press after a typed text and the error cue
// after a failed one, so that a teardown waiting on the count outlasts them.
TEST_F(InsertionTriggerTest, SpawnedInsertionIsCountedUntilItsWorkAfterTheReportEnds) {
    // Each row parks the worker in the work that follows its report, looks at the in-flight count,
    // then lets the worker go on. The failing row comes last because it leaves the editor refusing
    // focus with another window in front, which the typing row could not work with.
    struct Case {
        std::string name;
        bool fails;
        std::string report;
        std::size_t enter_presses;
    };
    const std::vector<Case> cases = {
        {"typed, then Enter", false, "text:inserted", 1},
        {"failed, then the error cue", true, "text:insert_error", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded_.clear();
        const auto enter_before = key_downs("enter");
        std::promise<void> reached;
        std::promise<void> release;
        // The future is shared so that the lambda can be copied into a std::function. It must run
        // once per row, since setting the first promise a second time would throw.
        const auto after_report = [&reached, released = release.get_future().share()] {
            reached.set_value();
            released.wait();
        };
        auto request = final_text("send");
        if (c.fails) {
            set_setting("audio_feedback_error_enabled", true);
            ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
            ASSERT_TRUE(sim_->windows->set_foreground(sim_->windows->add_window("Browser", "firefox")));
            request.play_error_cue = [after_report](const std::string&, std::uint64_t, const std::string&) {
                after_report();
            };
        } else {
            set_setting("send_enter_after_insert", true);
            // The pause before Enter, once the text is reported.
            clock_.on_sleep = [this, after_report](std::chrono::milliseconds d) {
                // A sleep of 50 ms alone does not identify the pause before Enter, so the report
                // must have been seen too. The clock runs this hook without its lock, so waiting
                // here does not block other users of the clock.
                if (d == 50ms && !events_named("text:inserted").empty()) after_report();
            };
        }

        spawn_insertion(*platform_, tracker_, hotkeys_, editor_, std::move(request));
        // The result is stored and asserted only after the worker is released and idle. An
        // assertion that returned here would leave the worker waiting on a promise that is being
        // destroyed.
        const bool past_report = reached.get_future().wait_for(60s) == std::future_status::ready;
        const auto reports = events_named(c.report).size();
        const auto while_after_report = tracker_.insertions_in_flight().running();
        release.set_value();
        // The result names the work still running at the deadline, so empty means that all of it
        // ended. The deadline is on the real clock, since the fake one moves only when told to.
        const auto after = tracker_.insertions_in_flight().wait_until_idle(std::chrono::steady_clock::now() + 60s);
        // The hook is cleared after the worker is idle, because the worker may still read it
        // before then.
        clock_.on_sleep = nullptr;
        ASSERT_TRUE(past_report);
        EXPECT_EQ(reports, 1u);
        EXPECT_EQ(while_after_report, std::vector<std::string>{"an insertion"});
        EXPECT_TRUE(after.empty());
        // The typed text's Enter, pressed inside its counted work; a failed
        // text presses none (counted per row: the rows share the fixture).
        EXPECT_EQ(key_downs("enter") - enter_before, c.enter_presses);
    }
}

// No target, and a target of 0 (no window is 0), type into the focused window.
TEST_F(InsertionTriggerTest, FinalTextWithoutTargetTypesIntoTheFocusedWindow) {
    for (const auto target : {std::optional<WindowId>{}, std::optional<WindowId>{0}}) {
        SCOPED_TRACE(target ? "target 0" : "no target");
        sim_->windows->clear_typed(editor_);
        const auto before = events_named("text:inserted").size();
        run_insertion(*platform_, tracker_, hotkeys_, target, final_text("anywhere"));
        EXPECT_EQ(typed(editor_), "anywhere");
        EXPECT_TRUE(tracker_.segments().empty());  // no target: nothing to correct later
        const auto inserted = events_named("text:inserted");
        ASSERT_EQ(inserted.size(), before + 1);
        EXPECT_EQ(inserted.back().payload["is_partial"], false);
        EXPECT_EQ(sim_->windows->focus_requests(), 0u);
    }
}

// A running typing stops between keys on Escape and when a new dictation
// starts: what was not typed yet is on the clipboard, reported with a notice
// of its own, never as inserted.
TEST_F(InsertionTriggerTest, RunningTypingStopsOnEscapeAndOnANewDictation) {
    const std::string text = "the quick brown fox jumps over the lazy dog and keeps on running far away";
    struct Case {
        const char* name;
        const char* method;
        std::function<void()> stop;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"escape, keyboard", "keyboard", [this] { ASSERT_TRUE(sim_->keyboard->set_key("escape", true)); }, "Escape pressed"},
        {"new dictation, keyboard", "keyboard", [] { stop_running_typing(); }, "a new dictation started"},
        {"escape, unicode", "unicode", [this] { ASSERT_TRUE(sim_->keyboard->set_key("escape", true)); }, "Escape pressed"},
    };
    // The text has 73 characters, which makes 15 chunks of 5. Even at one event a chunk, the 12th
    // event comes before the end, so the stop falls in mid-text for the unicode method too.
    set_setting("insert_chunk_size", 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->windows->clear_typed(editor_);
        std::size_t seen = 0;
        sim_->input->set_event_hook([&](const platform::sim::InjectedEvent&) {
            if (++seen == 12) c.stop();
        });
        const auto errors_before = events_named("text:insert_error").size();

        run_insertion(*platform_, tracker_, hotkeys_, editor_, {c.method, text, false});
        sim_->input->set_event_hook(nullptr);
        // Escape is let go before the next row, whose typing would otherwise start with the key
        // already held.
        ASSERT_TRUE(sim_->keyboard->set_key("escape", false));

        const std::string landed = typed(editor_);
        ASSERT_LT(landed.size(), text.size());
        ASSERT_GT(landed.size(), 0u);
        // The two parts must join to the exact text: no character is lost at the stop and none is
        // both typed and copied.
        EXPECT_EQ(landed + sim_->clipboard->current_text().value_or(""), text);
        const auto errors = events_named("text:insert_error");
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back().payload["stopped"], true);
        EXPECT_EQ(errors.back().payload["clipboard_fallback"], true);
        EXPECT_EQ(errors.back().payload["code"], "cancelled");
        EXPECT_NE(errors.back().payload["error"].get<std::string>().find(c.reason), std::string::npos);
    }
    EXPECT_TRUE(events_named("text:inserted").empty());
    EXPECT_FALSE(log_->has("Insertion complete"));
    // A stop is not a failed method: trying another one would insert the text the user has just
    // stopped.
    EXPECT_FALSE(log_->has("falling back to clipboard"));
}

// A paste the target never read is a failure: the notice's event with the
// text on the clipboard, no "Insertion complete" and no `text:inserted`.
TEST_F(InsertionTriggerTest, UnconfirmedPasteIsReportedAsAFailureWithTheTextOnTheClipboard) {
    const auto w = sim_->windows->add_window("prompt", "XTerm");  // takes Ctrl+V no more than a real xterm
    // For this window class the insertion pastes with Shift+Insert from the primary selection, as
    // the expected error shows. The window answers to Ctrl+Shift+V instead, so the keys are sent
    // but the text is not read.
    ASSERT_TRUE(sim_->windows->set_paste_keys(w, platform::sim::SimPasteKeys::CtrlShiftV));
    ASSERT_TRUE(sim_->windows->set_foreground(w));
    run_insertion(*platform_, tracker_, hotkeys_, w, {"clipboard", "echo hello", false});
    EXPECT_EQ(typed(w), "");
    EXPECT_EQ(sim_->clipboard->current_text(), "echo hello");
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["clipboard_fallback"], true);
    EXPECT_EQ(errors[0].payload["stopped"], false);
    EXPECT_EQ(errors[0].payload["error"], "Command error: " + paste_not_taken_text(TerminalPaste::PrimaryShiftInsert));
    EXPECT_TRUE(events_named("text:inserted").empty());
    EXPECT_FALSE(log_->has("Insertion complete"));
    EXPECT_FALSE(log_->has("Text inserted"));
}

// With no window that reads as focused (a Wayland window has the focus,
// which the program's Xwayland view shows as none) nothing is typed or
// pasted anywhere and nothing is called inserted: the notice's event comes,
// and the text is said to be on the clipboard only when the clipboard read
// back holds it (a compositor may refuse the write and keep the user's text).
TEST_F(InsertionTriggerTest, TextThatReachesNoWindowIsNeverCalledInserted) {
    struct Case {
        const char* name;
        std::optional<WindowId> target;  // nothing: the focused window
        const char* method;
        // Sets up the row and also decides its expected result: the fallback flag and the
        // clipboard's final text both follow from it.
        bool clipboard_refused;
    };
    const auto xterm = sim_->windows->add_window("shell", "XTerm");
    // The window would accept the paste keys of its class, so an empty window at the end comes
    // from the missing focus and not from a wrong key.
    ASSERT_TRUE(sim_->windows->set_paste_keys(xterm, platform::sim::SimPasteKeys::ShiftInsertPrimary));
    ASSERT_TRUE(sim_->windows->set_refuses_focus(xterm, true));  // the compositor refuses the request
    const std::vector<Case> cases = {
        {"no target, auto", std::nullopt, "auto", false},
        {"no target, clipboard, write refused", std::nullopt, "clipboard", true},
        {"no target, keyboard", std::nullopt, "keyboard", false},
        {"a target left for a Wayland window", xterm, "auto", true},
        {"an editor target left for a Wayland window", editor_, "unicode", false},
    };
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal of the row before is lifted before the user's text is put in place, and this
        // row's own refusal is set last, just before the insertion.
        sim_->clipboard->refuse_writes(false);
        sim_->clipboard->set_external("the user's own text");
        ASSERT_TRUE(sim_->windows->set_foreground(0));
        sim_->clipboard->refuse_writes(c.clipboard_refused);
        const auto errors_before = events_named("text:insert_error").size();

        run_insertion(*platform_, tracker_, hotkeys_, c.target, {c.method, "dictated words", false});

        for (const auto w : {editor_, xterm}) EXPECT_EQ(typed(w), "");
        const auto errors = events_named("text:insert_error");
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back().payload["clipboard_fallback"], !c.clipboard_refused);
        EXPECT_EQ(errors.back().payload["stopped"], false);
        // When the write is refused, the user's own text must survive, and the flag above must not
        // claim that the dictated words are there.
        EXPECT_EQ(sim_->clipboard->current_text(), c.clipboard_refused ? "the user's own text" : "dictated words");
    }
    EXPECT_TRUE(events_named("text:inserted").empty());
    EXPECT_FALSE(log_->has("Insertion complete"));
    EXPECT_FALSE(log_->has("Text inserted"));
}

}  // namespace
}  // namespace brimvale::text_insertion::test
