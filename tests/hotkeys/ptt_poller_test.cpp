// The push-to-talk poller driven by scripted key timelines on the simulated
// keyboard and a fake clock: every poll interval, debounce and tolerance runs
// on fake time.

#include "hotkey_test_support.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "platform/sim/sim_platform.hpp"

#include <unistd.h>

namespace brimvale::hotkeys::test {
namespace {

class PttPollerTest : public HotkeyFixture {
protected:
    void SetUp() override {
        HotkeyFixture::SetUp();
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        sim_ = platform::sim::make_sim(options);
        keyboard_ = std::make_shared<BouncingKeyboard>(sim_->keyboard, &clock_);
    }

    // Plays `script` (and `at` callbacks) while the poller runs on this
    // thread, until `end_ms` of fake time.
    void run(std::vector<KeyAt> script, std::int64_t end_ms,
             std::vector<std::pair<std::int64_t, std::function<void()>>> at = {}) {
        std::stable_sort(script.begin(), script.end(), [](auto& a, auto& b) { return a.at_ms < b.at_ms; });
        std::size_t next_key = 0;
        std::size_t next_action = 0;
        auto apply = [&] {
            const auto now = clock_.elapsed_ms();
            while (next_key < script.size() && script[next_key].at_ms <= now) {
                ASSERT_TRUE(sim_->keyboard->set_key(script[next_key].key, script[next_key].down));
                ++next_key;
            }
            while (next_action < at.size() && at[next_action].first <= now) at[next_action++].second();
            if (now >= end_ms) hotkeys_->set_hotkey_listener_stop(true);
            take_actions();
        };
        apply();
        clock_.on_sleep = apply;
        PttEnvironment env{
            .hotkeys = *hotkeys_,
            .events = shell_events_,
            .actions = actions_,
            .clock = &clock_,
            .keyboard = keyboard_,
            .windows = sim_->windows,
            .paths = &paths_,
            .engine_ready = [this] { return engine_ready_; },
            .own_main_window = [this] { return own_window_; },
        };
        hotkey_polling_thread(env);
        take_actions();
        clock_.on_sleep = nullptr;
    }

    std::int64_t editor() const { return static_cast<std::int64_t>(sim_->editor_window); }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<BouncingKeyboard> keyboard_;
    // An X11 session unless a case says otherwise.
    HotkeyPaths paths_;
    bool engine_ready_ = true;
    std::int64_t own_window_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(PttPollerTest, HoldStartsOnExactComboAndStopsFortyPollsAfterRelease) {
    auto script = chord(100, 300, {"ctrl", "alt", "shift"});  // an extra modifier: no match
    for (auto& k : chord(500, 1500, {"ctrl", "alt"})) script.push_back(k);
    run(script, 2000);

    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].at_ms, 500);
    EXPECT_TRUE(ev[0].payload.is_null());
    EXPECT_EQ(ev[1].at_ms, 1500 + 39 * 5);  // the 40th released poll
    EXPECT_EQ(calls_.calls, (Names{"keep_warm", "start", "stop"}));
    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_EQ(calls_.start_params[0], (dictation_value::StartRequest{.target_window = editor(), .stop_on_release = true}));
    EXPECT_EQ(hotkeys_->last_target_hwnd(), editor());
    EXPECT_FALSE(hotkeys_->is_recording());
    EXPECT_EQ(log_->matching("Hotkey (Hold): starting recording").size(), 1u);
    EXPECT_EQ(log_->matching("Hotkey (Hold): stopping recording (released: Ctrl+Alt, held 1195ms)").size(), 1u);
    EXPECT_EQ(hotkeys_->ptt_premature_stops(), 0u);
}

TEST_F(PttPollerTest, HybridShortTapPromotesToToggleAndTheNextPressStops) {
    set_setting("hotkey_mode", "hybrid");
    auto script = chord(100, 150, {"ctrl", "alt"});
    for (auto& k : chord(1000, 1100, {"ctrl", "alt"})) script.push_back(k);
    run(script, 1500);

    EXPECT_EQ(event_names(),
              (Names{"hotkey-start-recording", "bv:recording_promoted_to_toggle", "hotkey-stop-recording"}));
    const auto promoted = events_named("bv:recording_promoted_to_toggle");
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(promoted[0].payload, Json::object());
    EXPECT_EQ(promoted[0].at_ms, 150 + 39 * 5);  // a 245 ms tap, debounce included
    EXPECT_EQ(events_named("hotkey-stop-recording")[0].at_ms, 1000);
    EXPECT_EQ(calls_.count("start"), 1);
    EXPECT_EQ(calls_.count("stop"), 1);
    EXPECT_EQ(log_->matching("Hotkey (Hybrid): short tap, recording promoted to toggle").size(), 1u);
    EXPECT_FALSE(hotkeys_->is_recording());
}

TEST_F(PttPollerTest, HybridHoldStopsOnReleaseAndEscapeEndsOnlyAPromotedRecording) {
    set_setting("hotkey_mode", "hybrid");
    // The stuck-key guard would read Escape held with Ctrl+Alt as a foreign
    // key and its release as a fresh press; this case is about Escape alone.
    set_setting("hotkey_stuck_key_guard", false);
    // A hold with Escape tapped while holding: Escape must not stop it.
    auto script = chord(100, 700, {"ctrl", "alt"});
    for (auto& k : chord(300, 320, {"escape"})) script.push_back(k);
    // A tap (promoted), then Escape stops it.
    for (auto& k : chord(2000, 2020, {"ctrl", "alt"})) script.push_back(k);
    for (auto& k : chord(3000, 3020, {"escape"})) script.push_back(k);
    run(script, 3500);

    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording", "hotkey-start-recording",
                                    "bv:recording_promoted_to_toggle", "hotkey-stop-recording"}));
    const auto stops = events_named("hotkey-stop-recording");
    EXPECT_EQ(stops[0].at_ms, 700 + 39 * 5);
    EXPECT_EQ(stops[1].at_ms, 3000);
    EXPECT_EQ(calls_.count("stop"), 2);
    EXPECT_FALSE(hotkeys_->is_recording());
}

TEST_F(PttPollerTest, ReleaseBeforeTheRecordingIsReadyCancelsIt) {
    // The start task runs late (the model is still loading); the recording
    // core abandons a stop-on-release start whose key is already up.
    defer_starts_ = true;
    start_result = [this](const dictation_value::StartRequest& params) -> AppResult<Json> {
        if (params.stop_on_release && !hotkeys_->is_recording()) {
            app::emit_event("bv:recording_cancelled", Json{{"reason", "released_before_ready"}});
            return Json{{"status", "cancelled"}};
        }
        return Json{{"status", "recording"}};
    };
    run(chord(100, 150, {"ctrl", "alt"}), 600);
    EXPECT_FALSE(hotkeys_->is_recording());
    for (auto& task : deferred_) task();

    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_TRUE(calls_.start_params[0].stop_on_release);
    const auto cancelled = events_named("bv:recording_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].payload["reason"], "released_before_ready");
    EXPECT_TRUE(events_named("bv:recording_error").empty());
    EXPECT_FALSE(hotkeys_->is_recording());
}

TEST_F(PttPollerTest, ThirdPrematureStopSendsTheUnreliableHintOnce) {
    // The combination reads released for 40 polls, yet is down again when
    // re-read at the stop instant: four times.
    keyboard_->bounce = true;
    keyboard_->bounce_keys = {"ctrl", "alt"};
    std::vector<KeyAt> script;
    for (int i = 0; i < 4; ++i) {
        for (auto& k : chord(100 + i * 1000, 600 + i * 1000, {"ctrl", "alt"})) script.push_back(k);
    }
    run(script, 4500);

    EXPECT_EQ(hotkeys_->ptt_premature_stops(), 4u);
    EXPECT_EQ(events_named("hotkey-stop-recording").size(), 4u);
    const auto hints = events_named("bv:ptt_unreliable_hint");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_TRUE(hints[0].payload.is_null());
    EXPECT_EQ(hints[0].at_ms, 2600 + 39 * 5);  // the third stop
    EXPECT_TRUE(hotkeys_->ptt_unreliable_hint_sent());
    const auto warnings = log_->matching("PTT PREMATURE STOP #");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[2].level, log::Level::Warn);
    EXPECT_NE(warnings[2].message.find("\u26a0 PTT PREMATURE STOP #3: a combo key is physically DOWN again at the stop "
                                       "instant (held 695ms, mode Hold)"),
              std::string::npos)
        << warnings[2].message;
    EXPECT_TRUE(log_->matching("stopping recording (released:").empty());
}

TEST_F(PttPollerTest, CancelHotkeyWinsAndWaitsForTheComboToBeReleased) {
    // Recording Ctrl+Alt, cancel X; with the guard off a chord of all three
    // is a start and a cancel in the same poll: only the cancel happens.
    ASSERT_TRUE(hotkeys_->set_cancel_hotkey("x"));
    set_setting("hotkey_stuck_key_guard", false);
    auto script = chord(100, 400, {"ctrl", "alt", "x"});
    // Idle cancel press: still a cancel task and a stop event.
    for (auto& k : chord(1000, 1050, {"x"})) script.push_back(k);
    // A recording cancelled while held: letting go afterwards stops nothing,
    // and a fresh press starts again.
    for (auto& k : chord(2000, 3000, {"ctrl", "alt"})) script.push_back(k);
    for (auto& k : chord(2500, 2550, {"x"})) script.push_back(k);
    for (auto& k : chord(4000, 4100, {"ctrl", "alt"})) script.push_back(k);
    run(script, 4600);

    EXPECT_EQ(event_names(), (Names{"hotkey-stop-recording", "hotkey-stop-recording", "hotkey-start-recording",
                                    "hotkey-stop-recording", "hotkey-start-recording", "hotkey-stop-recording"}));
    EXPECT_EQ(calls_.calls, (Names{"cancel", "cancel", "keep_warm", "start", "cancel", "keep_warm", "start", "stop"}));
    EXPECT_EQ(log_->matching("Hotkey (Hold): cancelling recording").size(), 3u);
    EXPECT_FALSE(hotkeys_->is_recording());
}

TEST_F(PttPollerTest, ToggleFlipsOnEachPressAndEscapeStops) {
    set_setting("hotkey_mode", "toggle");
    auto script = chord(100, 200, {"ctrl", "alt"});
    for (auto& k : chord(1000, 1100, {"ctrl", "alt"})) script.push_back(k);
    for (auto& k : chord(2000, 2100, {"ctrl", "alt"})) script.push_back(k);
    for (auto& k : chord(2500, 2550, {"escape"})) script.push_back(k);
    run(script, 3000);

    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording", "hotkey-start-recording",
                                    "hotkey-stop-recording"}));
    EXPECT_EQ(events_named("hotkey-stop-recording")[1].at_ms, 2500);
    ASSERT_EQ(calls_.start_params.size(), 2u);
    EXPECT_FALSE(calls_.start_params[0].stop_on_release);
    EXPECT_EQ(log_->matching("Hotkey (Toggle): stopping recording (released: (none \u2014 all still down), held 900ms)")
                  .size(),
              1u);
    EXPECT_EQ(hotkeys_->ptt_premature_stops(), 0u);
    EXPECT_EQ(hotkeys_->ptt_release_glitches(), 0u);
}

TEST_F(PttPollerTest, PartialReleaseIsToleratedForTwoSecondsThenForceStopped) {
    std::vector<KeyAt> script = {{100, "ctrl", true}, {100, "alt", true}, {500, "alt", false}, {5000, "ctrl", false}};
    run(script, 3500);

    const auto stops = events_named("hotkey-stop-recording");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].at_ms, 500 + 2000 + 39 * 5);
    const auto recovery = log_->matching("PTT stuck-key recovery: a combo key stayed physically DOWN ~2000ms after the "
                                         "rest released (latched phantom) \u2014 force-stopping. Held 2595ms, mode Hold.");
    ASSERT_EQ(recovery.size(), 1u);
    EXPECT_EQ(recovery[0].level, log::Level::Warn);
    EXPECT_FALSE(hotkeys_->is_recording());
}

TEST_F(PttPollerTest, ShortFullReleasesAreAbsorbedAndLoggedAtMostOncePer5s) {
    std::vector<KeyAt> script = {{100, "ctrl", true},   {100, "alt", true},   {500, "ctrl", false},
                                 {500, "alt", false},   {600, "ctrl", true},  {600, "alt", true},
                                 {1000, "ctrl", false}, {1000, "alt", false}, {1050, "ctrl", true},
                                 {1050, "alt", true},   {2000, "ctrl", false}, {2000, "alt", false}};
    run(script, 2500);

    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
    EXPECT_EQ(events_named("hotkey-stop-recording")[0].at_ms, 2000 + 39 * 5);
    EXPECT_EQ(hotkeys_->ptt_release_glitches(), 2u);
    const auto logged = log_->matching("PTT release glitch absorbed: combo read released for 20 polls (~100ms)");
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(log_->matching("PTT release glitch absorbed").size(), 1u);
}

TEST_F(PttPollerTest, ModifierOnlyComboWaitsWhileAnotherKeyIsHeldUnder2s) {
    std::vector<KeyAt> script = {{100, "a", true}, {200, "ctrl", true}, {200, "alt", true}};
    run(script, 2600);

    const auto starts = events_named("hotkey-start-recording");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].at_ms, 200 + 2000);
    const auto warned = log_->matching("Modifier-only hotkey rejected: VK 0x41 is held down by a background process");
    EXPECT_EQ(warned.size(), 1u);  // repeated at most every 5 s for the same key

    // With the guard switched off the same timeline starts at once.
    TearDown();
    SetUp();
    set_setting("hotkey_stuck_key_guard", false);
    run(script, 600);
    ASSERT_EQ(events_named("hotkey-start-recording").size(), 1u);
    EXPECT_EQ(events_named("hotkey-start-recording")[0].at_ms, 200);
}

TEST_F(PttPollerTest, PollGapAfterSleepResetsEdgesWithoutActing) {
    std::vector<KeyAt> script = {{100, "ctrl", true}, {100, "alt", true}, {4000, "ctrl", false}, {4000, "alt", false}};
    run(script, 4500, {{500, [this] { clock_.jump(2500ms); }}});

    EXPECT_EQ(log_->matching("System resume detected (poll gap: 2505ms), resetting hotkey state").size(), 1u);
    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
    EXPECT_EQ(calls_.count("start"), 1);
}

TEST_F(PttPollerTest, ARecordingBegunElsewhereAtTheStartIsNotStoppedByAReleaseNobodyMade) {
    // The desktop (its bindings, its shortcuts portal) starts a recording
    // while no key reads down here: the poller leaves it running, also at a
    // reset of its edges after a gap.
    run({}, 3000, {{0, [this] { hotkeys_->set_is_recording(true); }},
                   {1000, [this] { clock_.jump(2500ms); }}});

    EXPECT_TRUE(hotkeys_->is_recording());
    EXPECT_EQ(event_names(), Names{});
    EXPECT_EQ(calls_.count("stop"), 0);
}

TEST_F(PttPollerTest, DisarmedPollerReadsAndSendsNothing) {
    hotkeys_->set_hotkeys_armed(false);
    run(chord(100, 300, {"ctrl", "alt"}), 1000);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(keyboard_->reads, 0);
    for (auto s : clock_.sleeps) EXPECT_EQ(s, 50ms);
}

TEST_F(PttPollerTest, PressesAreIgnoredUntilReadyOrSixtySeconds) {
    engine_ready_ = false;
    // Held through the gate: no edge when the gate opens.
    auto script = chord(100, 61000, {"ctrl", "alt"});
    for (auto& k : chord(62000, 62500, {"ctrl", "alt"})) script.push_back(k);
    run(script, 63000);
    const auto starts = events_named("hotkey-start-recording");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GE(starts[0].at_ms, 62000);
    EXPECT_LT(starts[0].at_ms, 62020);
    EXPECT_EQ(clock_.sleeps.front(), 20ms);
}

TEST_F(PttPollerTest, WizardGetsTheEventsButNoRecording) {
    settings_cache::set_wizard_active(true);
    run(chord(100, 300, {"ctrl", "alt"}), 800);
    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
    EXPECT_TRUE(calls_.calls.empty());
    EXPECT_EQ(hotkeys_->last_target_hwnd(), std::nullopt);
}

// Before any window was recorded, a press with the program's own window in
// front starts a dictation without a target, never one for window 0.
TEST_F(PttPollerTest, FirstPressWithOnlyTheOwnWindowSeenStartsWithoutATarget) {
    own_window_ = editor();
    run(chord(100, 300, {"ctrl", "alt"}), 800);
    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_EQ(calls_.start_params[0].target_window, std::nullopt);
    EXPECT_EQ(hotkeys_->last_target_hwnd(), std::nullopt);
}

TEST_F(PttPollerTest, OwnWindowInFrontKeepsThePreviousTarget) {
    own_window_ = editor();
    hotkeys_->set_last_target_hwnd(777);
    run(chord(100, 300, {"ctrl", "alt"}), 800);
    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_EQ(calls_.start_params[0].target_window, 777);
    EXPECT_EQ(hotkeys_->last_target_hwnd(), 777);
}

// No window in front (a Wayland window has the focus, which the program
// cannot see): the window the user left is forgotten, so the dictation has no
// target and no focus request can pull the text into it.
TEST_F(PttPollerTest, NoWindowInFrontForgetsTheWindowTheUserLeft) {
    hotkeys_->set_last_target_hwnd(777);
    ASSERT_TRUE(sim_->windows->set_foreground(0));
    run(chord(100, 300, {"ctrl", "alt"}), 800);
    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_EQ(calls_.start_params[0].target_window, std::nullopt);
    EXPECT_EQ(hotkeys_->last_target_hwnd(), std::nullopt);
}

// Any window of this process (a notice, a menu, the settings) in front is
// no target either, not only the main window.
TEST_F(PttPollerTest, AWindowOfThisProcessInFrontKeepsThePreviousTarget) {
    const auto notice = sim_->windows->add_window("", "", static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(sim_->windows->set_foreground(notice));
    hotkeys_->set_last_target_hwnd(777);
    run(chord(100, 300, {"ctrl", "alt"}), 800);
    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_EQ(calls_.start_params[0].target_window, 777);
    EXPECT_EQ(hotkeys_->last_target_hwnd(), 777);
}

TEST_F(PttPollerTest, IdlePollingSlowsAfter400PollsAndSpeedsUpOnAKey) {
    run(chord(5000, 5100, {"ctrl", "alt"}), 5200);
    ASSERT_GT(clock_.sleeps.size(), 402u);
    for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(clock_.sleeps[i], 5ms) << i;
    EXPECT_EQ(clock_.sleeps[400], 15ms);
    EXPECT_EQ(clock_.sleeps.back(), 5ms);  // the key, then the recording, keep it fast
    EXPECT_EQ(events_named("hotkey-start-recording").size(), 1u);
}

// Where the keyboard can say when input comes, the idle poller waits for it
// instead of reading every 15 ms: the idle reads drop to a few a second, a
// key outside the hotkey costs a read and starts nothing, and a press of the
// hotkey is acted on the instant it comes, as are its release and a re-press.
TEST_F(PttPollerTest, IdlePollerWaitsForInputAndStillActsOnEveryPress) {
    set_setting("hotkey_mode", "toggle");
    keyboard_->input_waits = true;
    auto script = chord(3000, 3040, {"a"});
    for (auto& k : chord(5000, 5100, {"ctrl", "alt"})) script.push_back(k);
    for (auto& k : chord(9000, 9100, {"ctrl", "alt"})) script.push_back(k);
    int reads_at_2100 = 0, reads_at_4900 = 0;
    run(script, 9500,
        {{2100, [&] { reads_at_2100 = keyboard_->reads; }}, {4900, [&] { reads_at_4900 = keyboard_->reads; }}});

    // Between the two marks the poller sits idle for 2.8 s: it reads once
    // per quarter-second wait and once for each change of "a", where a timer
    // of 15 ms would have read 186 times.
    EXPECT_GT(keyboard_->waits, 0);
    EXPECT_LE(reads_at_4900 - reads_at_2100, 2800 / 250 + 2 + 1);
    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
    EXPECT_EQ(events_named("hotkey-start-recording")[0].at_ms, 5000);
    EXPECT_EQ(events_named("hotkey-stop-recording")[0].at_ms, 9000);
}

// A keyboard-only combination polls without the mouse buttons (on X11 a
// second round trip per poll); one with a mouse button, as the recording or
// the cancel hotkey, reads them every poll and a click of it still starts.
TEST_F(PttPollerTest, MouseButtonsAreReadOnlyForACombinationThatUsesOne) {
    struct Case {
        const char* recording;
        const char* cancel;
        std::vector<std::string> chord;
        bool buttons_read;
    };
    for (const Case& c : {Case{"ctrl+alt", "", {"ctrl", "alt"}, false},
                          Case{"ctrl+middlemouse", "", {"ctrl", "middlemouse"}, true},
                          Case{"ctrl+alt", "mouse4", {"ctrl", "alt"}, true}}) {
        SCOPED_TRACE(c.recording + std::string(" / ") + c.cancel);
        TearDown();
        SetUp();
        ASSERT_TRUE(hotkeys_->set_recording_hotkey(c.recording));
        ASSERT_TRUE(hotkeys_->set_cancel_hotkey(c.cancel));
        run(chord(100, 300, c.chord), 600);
        ASSERT_GT(keyboard_->reads, 50);
        EXPECT_EQ(keyboard_->key_only_reads, c.buttons_read ? 0 : keyboard_->reads - 1);  // less the stop's own read
        EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
    }
}

TEST_F(PttPollerTest, ChangedHotkeyAppliesAtTheNextPoll) {
    run(chord(100, 300, {"ctrl", "shift", "f9"}), 600, {{50, [this] { ASSERT_TRUE(hotkeys_->set_recording_hotkey("ctrl+shift+f9")); }}});
    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
}

// Where the desktop's portal delivers the dictation hotkey, the same press
// read from the keys (X11's keymap over an Xwayland window, or the input
// devices) must not count again: in toggle mode a second count stops the
// recording the portal began. Escape, which the portal does not deliver,
// still stops a toggle recording; the cancel hotkey is read from the keys
// unless the portal binds it too.
TEST_F(PttPollerTest, WhileThePortalGivesTheHotkeyTheKeysReadHereStartAndStopNothing) {
    struct Case {
        const char* name;
        const char* mode;
        bool portal_cancel;
        std::vector<KeyAt> script;
        Names events;
        Names calls;
        bool promoted = false;  // the portal's press was a short tap (hybrid)
    };
    const auto with = [](std::vector<KeyAt> a, const std::vector<KeyAt>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto portal_press = [this] { hotkeys_->set_is_recording(true); };
    for (const Case& c : std::vector<Case>{
             {"hold", "hold", false, chord(100, 900, {"ctrl", "alt"}), {}, {}},
             {"toggle", "toggle", false, with(chord(100, 300, {"ctrl", "alt"}), chord(600, 700, {"ctrl", "alt"})), {}, {}},
             {"escape stops a toggle recording", "toggle", false, chord(1200, 1250, {"escape"}),
              {"hotkey-stop-recording"}, {"stop"}},
             {"a bare cancel key stays with the keys", "hold", false, chord(1200, 1250, {"f8"}),
              {"hotkey-stop-recording"}, {"cancel"}},
             {"a cancel bound through the portal", "hold", true, chord(1200, 1250, {"f8"}), {}, {}},
             {"escape stops a hybrid recording the portal's tap promoted", "hybrid", false,
              chord(1200, 1250, {"escape"}), {"hotkey-stop-recording"}, {"stop"}, true},
             {"escape leaves a hybrid recording the portal's key still holds", "hybrid", false,
              chord(1200, 1250, {"escape"}), {}, {}},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set_setting("hotkey_mode", c.mode);
        ASSERT_TRUE(hotkeys_->set_cancel_hotkey("f8"));
        paths_.set_session(true);
        paths_.set_portal_cancel(c.portal_cancel);
        paths_.set_available(HotkeyPath::Portal, true);
        run(c.script, 2000, {{1000, portal_press}, {1000, [&] { hotkeys_->set_recording_promoted(c.promoted); }}});
        EXPECT_EQ(event_names(), c.events);
        EXPECT_EQ(calls_.calls, c.calls);
        EXPECT_EQ(hotkeys_->is_recording(), c.events.empty());
    }
}

// The portal binds its shortcuts a moment after the start; a press already
// begun through the keys is still stopped by its release, and the keys give
// nothing after it. When the portal is lost the keys give the hotkey again.
TEST_F(PttPollerTest, TheKeysGiveTheHotkeyUpAfterTheirOwnPressAndTakeItBackWhenThePortalGoes) {
    paths_.set_session(true);
    auto script = chord(100, 600, {"ctrl", "alt"});
    for (auto& k : chord(1000, 1100, {"ctrl", "alt"})) script.push_back(k);
    for (auto& k : chord(2000, 2100, {"ctrl", "alt"})) script.push_back(k);
    run(script, 2600, {{300, [this] { paths_.set_available(HotkeyPath::Portal, true); }},
                       {1500, [this] { paths_.set_available(HotkeyPath::Portal, false); }}});
    const auto starts = events_named("hotkey-start-recording");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].at_ms, 100);
    EXPECT_EQ(starts[1].at_ms, 2000);
    EXPECT_EQ(calls_.count("stop"), 2);
    EXPECT_EQ(log_->matching("The dictation hotkey comes from the desktop's portal").size(), 1u);
    EXPECT_EQ(log_->matching("The dictation hotkey is read from the keys again").size(), 1u);
}

// On a Wayland session every path wakes the idle poller by an event, so it
// reads the keys only when one comes, not four times a second: a recording
// begun by the portal or a binding wakes it (Escape is then read at once),
// and so does the stop.
TEST_F(PttPollerTest, OnWaylandTheIdlePollerSleepsUntilAKeyOrAChangeOfTheRecordingWakesIt) {
    set_setting("hotkey_mode", "toggle");
    keyboard_->input_waits = true;
    paths_.set_session(true);
    paths_.set_available(HotkeyPath::Portal, true);
    int reads_at_2100 = 0, reads_at_9900 = 0;
    run(chord(12000, 12030, {"escape"}), 20000,
        {{2100, [&] { reads_at_2100 = keyboard_->reads; }},
         {9900, [&] { reads_at_9900 = keyboard_->reads; }},
         {11000, [this] { hotkeys_->set_is_recording(true); }}});

    // Idle for 7.8 s: no read at all (a quarter-second timer read 31 times).
    EXPECT_EQ(reads_at_9900 - reads_at_2100, 0);
    EXPECT_EQ(event_names(), (Names{"hotkey-stop-recording"}));
    EXPECT_EQ(events_named("hotkey-stop-recording")[0].at_ms, 12000);
    // The stop at 20 s ended the last idle wait at once.
    EXPECT_LT(clock_.elapsed_ms(), 20010);
}

}  // namespace
}  // namespace brimvale::hotkeys::test
