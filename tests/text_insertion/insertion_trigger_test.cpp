// The insertion trigger: final and partial texts, the streaming correction of
// partial text in place, events, Enter, and the clipboard fall-back.

#include "insertion_test_support.hpp"

namespace brimvale::text_insertion::test {
namespace {

InsertionRequest partial(WindowId target, std::string text) {
    return {target, "auto", std::move(text), true};
}
InsertionRequest final_text(std::optional<WindowId> target, std::string text) {
    return {target, "auto", std::move(text), false};
}

class InsertionTriggerTest : public InsertionFixture {};

TEST_F(InsertionTriggerTest, PartialTextIsCorrectedInPlace) {
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "Hello"));
    clock_.advance(1s);
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "Hello world"));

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
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "Привет мир"));
    EXPECT_EQ(typed(editor_), "Привет мир");
}

TEST_F(InsertionTriggerTest, EmojiIsErasedWithOneBackspacePerCharacter) {
    sim_->windows->clear_typed(editor_);
    ASSERT_TRUE(sim_->windows->set_foreground(editor_));
    sim_->windows->append_typed("keep ");
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "hi 😀"));
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "hi 😀!"));
    EXPECT_EQ(key_downs("backspace"), 4u);
    EXPECT_EQ(typed(editor_), "keep hi 😀!");
}

TEST_F(InsertionTriggerTest, StaleOrForeignSegmentsAreNotCorrected) {
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "old"));
    clock_.advance(6s);
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "new"));
    EXPECT_EQ(typed(editor_), "oldnew");
    EXPECT_TRUE(log_->has("InsertionTracker: segment too old, cannot correct"));
    EXPECT_TRUE(log_->has("InsertionTracker: segment expired (age: 6.0s > 5.0s)"));

    const auto other = sim_->windows->add_window("Other", "other");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    run_insertion(*platform_, tracker_, hotkeys_, partial(other, "there"));
    EXPECT_EQ(typed(other), "there");
    EXPECT_EQ(key_downs("backspace"), 0u);
    EXPECT_TRUE(log_->has("InsertionTracker: window changed, cannot correct"));
    EXPECT_LE(tracker_.segments().size(), kMaxTrackedSegments);
}

TEST_F(InsertionTriggerTest, FinalTextResetsTheTrackerAndNeverDeletes) {
    set_setting("insert_trailing_space", true);
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "draft"));
    run_insertion(*platform_, tracker_, hotkeys_, final_text(editor_, "Final text"));
    EXPECT_EQ(key_downs("backspace"), 0u);
    EXPECT_EQ(typed(editor_), "draftFinal text ");
    const auto segs = tracker_.segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].chars, 10u);  // without the trailing space
}

TEST_F(InsertionTriggerTest, WindowSwitchDuringCorrectionStopsAtTheNextCheck) {
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, std::string(25, 'x')));
    const auto other = sim_->windows->add_window("Chat", "chat");
    std::size_t backspaces = 0;
    sim_->input->set_event_hook([&](const platform::sim::InjectedEvent& e) {
        if (e.kind == platform::sim::InjectedEvent::Kind::KeyDown && e.key == "backspace" && ++backspaces == 12) {
            (void)sim_->windows->set_foreground(other);
        }
    });
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "y"));
    sim_->input->set_event_hook({});

    EXPECT_EQ(backspaces, 20u);
    EXPECT_EQ(typed(other), "");
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload,
              (Json{{"error", fmt::format("Command error: Foreground window changed during correction (expected 0x{:X}, "
                                          "got Some(0x{:X})); aborting after 20/25 backspaces",
                                          editor_, other)},
                    {"is_partial", true},
                    {"clipboard_fallback", false}}));
    EXPECT_EQ(tracker_.segments().size(), 1u);  // the segment is kept
    EXPECT_FALSE(sim_->clipboard->current_text());
}

TEST_F(InsertionTriggerTest, FinalTextForALostTargetGoesToTheClipboard) {
    const auto other = sim_->windows->add_window("Browser", "firefox");
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    ASSERT_TRUE(sim_->windows->set_refuses_focus(editor_, true));
    set_setting("audio_feedback_error_enabled", true);
    set_setting("audio_feedback_volume", 250);
    std::vector<std::pair<std::string, std::uint64_t>> cues;
    auto request = final_text(editor_, "Текст для буфера 😀");
    request.play_error_cue = [&](const std::string& sound, std::uint64_t volume, const std::string&) {
        cues.emplace_back(sound, volume);
    };

    run_insertion(*platform_, tracker_, hotkeys_, request);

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
    sim_->clipboard->fail_next(100, "busy");
    run_insertion(*platform_, tracker_, hotkeys_, final_text(editor_, "t"));
    const auto errors = events_named("text:insert_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["clipboard_fallback"], false);
}

TEST_F(InsertionTriggerTest, EnterAfterInsertOnlyForFinalText) {
    set_setting("send_enter_after_insert", true);
    run_insertion(*platform_, tracker_, hotkeys_, partial(editor_, "part"));
    EXPECT_EQ(key_downs("enter"), 0u);
    run_insertion(*platform_, tracker_, hotkeys_, final_text(editor_, "send"));
    EXPECT_EQ(key_downs("enter"), 1u);
    EXPECT_EQ(typed(editor_), "partsend\n");
    EXPECT_EQ(clock_.sleeps().back(), 50ms);
}

TEST_F(InsertionTriggerTest, FinalTextWithoutTargetTypesIntoTheFocusedWindow) {
    run_insertion(*platform_, tracker_, hotkeys_, final_text(std::nullopt, "anywhere"));
    EXPECT_EQ(typed(editor_), "anywhere");
    EXPECT_TRUE(tracker_.segments().empty());  // no target: nothing to correct later
    const auto inserted = events_named("text:inserted");
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted[0].payload["is_partial"], false);
}

}  // namespace
}  // namespace brimvale::text_insertion::test
