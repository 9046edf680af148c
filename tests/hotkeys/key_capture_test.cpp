// Hotkey capture on scripted key timelines and a fake clock.

#include "hotkey_test_support.hpp"
#include "hotkeys/key_capture.hpp"
#include "support/recorded_events.hpp"

namespace brimvale::hotkeys::test {
namespace {

// Plays scripted key presses on a simulated keyboard and checks the names, order, timing and
// arming that a hotkey capture leaves behind. The capture loop runs on the test's own thread, and
// each of its sleeps advances the fake clock and plays the keys now due, so no real time is
// waited. Its events go through the installed shell's tap into the fixture's list, stamped with
// fake time, where the tests read them. One set-up serves one capture, since the checks expect
// exactly one result event.
class KeyCaptureTest : public HotkeyFixture {
protected:
    void SetUp() override {
        HotkeyFixture::SetUp();
        keyboard_ = std::make_shared<platform::sim::SimKeyboard>();
    }

    // Runs one capture as `start_key_capture` would, on this thread, with
    // the script played on the fake clock.
    void capture(std::vector<KeyAt> script, std::vector<std::pair<std::int64_t, std::function<void()>>> at = {}) {
        // The playback below needs time order. The sort is stable so that changes at the same
        // instant keep the order they were written in. The `at` actions are not sorted, so callers
        // must list them by time.
        std::stable_sort(script.begin(), script.end(), [](auto& a, auto& b) { return a.at_ms < b.at_ms; });
        std::size_t next = 0;
        std::size_t next_action = 0;
        // Plays everything due by now. The two positions live outside the lambda, so each entry is
        // played once even when one sleep passes several of them.
        auto apply = [&] {
            while (next < script.size() && script[next].at_ms <= clock_.elapsed_ms()) {
                ASSERT_TRUE(keyboard_->set_key(script[next].key, script[next].down));
                ++next;
            }
            while (next_action < at.size() && at[next_action].first <= clock_.elapsed_ms()) at[next_action++].second();
            // The loop runs on this thread, so a capture that never ended would hang the test. At
            // 60 s of fake time, far beyond the 5 s holding limit, this records a failure and
            // cancels the capture.
            if (clock_.elapsed_ms() >= 60'000) {
                ADD_FAILURE() << "capture never finished";
                cancel_key_capture(*hotkeys_);
            }
        };
        // Entries at time 0 must be down before the first poll, which is how a test starts with a
        // key already held.
        apply();
        clock_.on_sleep = apply;
        ASSERT_TRUE(hotkeys_->try_begin_key_capture());
        // Disarms for the capture and keeps the earlier value, which the capture puts back when it
        // ends.
        const bool saved = hotkeys_->exchange_hotkeys_armed(false);
        key_capture_thread(*hotkeys_, saved, shell_events_, {&clock_, keyboard_});
        // The hook refers to locals of this method, so it must not outlive the call.
        clock_.on_sleep = nullptr;
    }

    Json result() {
        auto r = events_named("hotkey-capture-result");
        EXPECT_EQ(r.size(), 1u);
        // EXPECT_EQ does not stop the test, so an empty list is caught here before back() is
        // called on it.
        return r.empty() ? Json() : r.back().payload;
    }

    std::shared_ptr<platform::sim::SimKeyboard> keyboard_;
};

Json result_of(std::vector<std::string> keys, std::string hotkey, bool cancelled) {
    return Json{{"keys", keys}, {"hotkey", hotkey}, {"cancelled", cancelled}};
}

TEST(KeyCaptureOrder, ModifiersFirstInRankThenTheRestAsTheyCame) {
    using V = std::vector<std::string>;
    EXPECT_EQ(order_key_names({"A", "Ctrl"}), (V{"Ctrl", "A"}));
    EXPECT_EQ(order_key_names({"CapsLock", "Win"}), (V{"Win", "CapsLock"}));
    // Repeated names are dropped and the rest keep their first position: B came before A, so it
    // stays ahead.
    EXPECT_EQ(order_key_names({"B", "Shift", "A", "Alt", "Ctrl", "B", "Shift"}), (V{"Ctrl", "Alt", "Shift", "B", "A"}));
    EXPECT_EQ(order_key_names({}), V{});
}

TEST_F(KeyCaptureTest, PressedKeysAreReportedNamedAndOrderedOnRelease) {
    struct Case {
        std::string name;
        std::vector<KeyAt> script;
        Json expected;
    };
    // Left and right variants are reported under one name: rctrl as Ctrl, lwin as Win. In the
    // first case A is released 20 ms after the others, yet the result holds all three keys. Escape
    // ends the capture while Ctrl is still down and discards it.
    const std::vector<Case> cases = {
        {"right ctrl, shift, a",
         {{100, "rctrl", true}, {150, "shift", true}, {200, "a", true}, {400, "rctrl", false}, {400, "shift", false},
          {420, "a", false}},
         result_of({"Ctrl", "Shift", "A"}, "Ctrl+Shift+A", false)},
        {"a before ctrl", {{100, "a", true}, {150, "ctrl", true}, {300, "a", false}, {300, "ctrl", false}},
         result_of({"Ctrl", "A"}, "Ctrl+A", false)},
        {"capslock and win", chord(100, 300, {"capslock", "lwin"}), result_of({"Win", "CapsLock"}, "Win+CapsLock", false)},
        {"escape cancels", {{100, "ctrl", true}, {200, "escape", true}}, result_of({}, "", true)},
        {"mouse button", chord(100, 200, {"middlemouse", "alt"}), result_of({"Alt", "MiddleMouse"}, "Alt+MiddleMouse", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own set-up: the escape case leaves keys down, and the checks below
        // count exactly one result and one log line. Starting with TearDown keeps the calls paired
        // with those gtest makes around the test.
        TearDown();
        SetUp();
        hotkeys_->set_hotkeys_armed(true);
        capture(c.script);
        EXPECT_EQ(result(), c.expected);
        EXPECT_TRUE(hotkeys_->hotkeys_armed());  // put back
        EXPECT_FALSE(hotkeys_->key_capture_active());
        EXPECT_EQ(log_->matching("Key capture thread finished").size(), 1u);
    }
}

TEST_F(KeyCaptureTest, ProgressIsReportedAtMostEvery50ms) {
    // Alt comes 30 ms after Ctrl, too soon for a report of its own, so it has to wait. K at 260 is
    // well clear of both.
    capture({{100, "ctrl", true}, {130, "alt", true}, {260, "k", true}, {400, "ctrl", false}, {400, "alt", false},
             {400, "k", false}});
    const auto progress = events_named("hotkey-capture-progress");
    ASSERT_GE(progress.size(), 3u);
    // The braces build a JSON array with one name, not a plain string.
    EXPECT_EQ(progress.front().payload, (Json{"Ctrl"}));
    EXPECT_EQ(progress.back().payload, (Json{"Ctrl", "Alt", "K"}));
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].at_ms - progress[i - 1].at_ms, 50);
    EXPECT_EQ(result(), result_of({"Ctrl", "Alt", "K"}, "Ctrl+Alt+K", false));
}

TEST_F(KeyCaptureTest, HoldingEndsTheCapture5sAfterTheFirstKey) {
    capture(chord(100, 6100, {"shift", "f5"}));
    EXPECT_EQ(result(), result_of({"Shift", "F5"}, "Shift+F5", false));
    // 100 + 5000: the limit counts from the first key, not from the start of the capture. The keys
    // are released only at 6100, so the release cannot have ended it.
    EXPECT_EQ(events_named("hotkey-capture-result")[0].at_ms, 5100);
}

TEST_F(KeyCaptureTest, KeysHeldAtTheStartAreWaitedOutThenCaptureBegins) {
    // Ctrl held from the start and released at 300: not part of the capture.
    capture({{0, "ctrl", true}, {300, "ctrl", false}, {500, "b", true}, {600, "b", false}});
    // Had the held Ctrl been counted, this would read Ctrl+B.
    EXPECT_EQ(result(), result_of({"B"}, "B", false));
}

TEST_F(KeyCaptureTest, CancelCommandEndsACaptureAsCancelledAndRestoresArming) {
    hotkeys_->set_hotkeys_armed(false);  // paused before the capture: stays paused
    // The cancel runs inside one of the loop's own sleeps while Ctrl is still down, so the key
    // already seen must not reach the result.
    capture({{100, "ctrl", true}}, {{300, [this] { cancel_key_capture(*hotkeys_); }}});
    EXPECT_EQ(result(), result_of({}, "", true));
    EXPECT_FALSE(hotkeys_->hotkeys_armed());
    EXPECT_FALSE(hotkeys_->key_capture_active());
}

// The result goes to the events the capture is handed, not to whatever shell
// the process has installed.
TEST_F(KeyCaptureTest, ResultGoesToTheHandedEventsOnly) {
    brimvale::test::RecordedEvents handed;
    hotkeys_->set_key_capture_active(false);  // cancelled before the first poll
    key_capture_thread(*hotkeys_, true, handed, {&clock_, keyboard_});

    ASSERT_EQ(handed.names(), (std::vector<std::string>{"hotkey-capture-result"}));
    EXPECT_EQ(handed.all()[0].payload, result_of({}, "", true));
    // The fixture's tap listens to the installed shell and must have heard nothing.
    EXPECT_TRUE(events().empty());
}

TEST_F(KeyCaptureTest, SecondStartIsRefusedWhileOneRuns) {
    // Sets the flag by hand, so a capture counts as running without a thread to wait for.
    hotkeys_->set_key_capture_active(true);
    auto r = start_key_capture(*hotkeys_, shell_events_, {&clock_, keyboard_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Key capture already active");
    EXPECT_TRUE(hotkeys_->hotkeys_armed());  // the refused start disarmed nothing
}

}  // namespace
}  // namespace brimvale::hotkeys::test
