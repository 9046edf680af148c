// Muting the output and pausing media around a recording, on the simulation,
// with the recording's mute and pause calls wired as at start-up: only what this
// program muted or paused is undone, at most once, and a media player that
// does not answer holds up neither the start nor the end of a recording.
#include "audio_fixture.hpp"

#include "desktop/display_monitor.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/media_control.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "runtime/shutdown.hpp"
#include "startup/subsystem_wiring.hpp"
#include "support/recorder_fakes.hpp"

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
namespace {

using platform::sim::SimMediaState;
using testing::LogCapture;
using namespace std::chrono_literals;

// Starts, stops and cancels recordings on simulated system audio and counts the mute changes,
// pause requests and resume requests that result. What ties the start to the end is the state in
// values_: the mute's flag and the media pause record what the recording itself changed, and the
// end undoes only that. Tests with a player that holds its answers first call wire() with a short
// limit, because the limit belongs to the MediaPause that the recording uses. The last test undoes
// the mute through the shutdown step in place of the recording's end.
class MuteAndPauseTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        wire(kMediaAnswerLimit);
    }

    void TearDown() override {
        // Lets calls that a test left hanging finish before the fixture is taken down.
        sim_->system_audio->hold_media_calls(false);
        AudioFixture::TearDown();
    }

    // The services' mute and media pause, the pause on a fresh media pause
    // state that waits `answer_limit` for the player.
    void wire(std::chrono::milliseconds answer_limit) { values_.media = MediaPause(answer_limit); }

    SystemMute& mute() { return values_.mute; }
    MediaPause& media() { return values_.media; }

    // Starts a recording that lasts long enough to be stopped, not cancelled.
    void start() {
        auto r = start_dictation(services_, {});
        ASSERT_TRUE(r) << r.error().display();
        play_blocks(5);
        // Moves the simulated clock only; the test does not sleep.
        clock_->advance(1s);
    }

    platform::sim::SimSystemAudio& system() { return *sim_->system_audio; }

};

TEST_F(MuteAndPauseTest, ARecordingMutesAndPausesAndItsStopUndoesBoth) {
    set({{"mute_during_recording", true}});
    system().set_media(SimMediaState::Playing);
    LogCapture logs;
    start();
    EXPECT_TRUE(system().muted());
    EXPECT_EQ(system().media(), SimMediaState::Paused);
    EXPECT_TRUE(mute().muted_by_us.load());
    EXPECT_TRUE(media().paused_by_us());
    ASSERT_TRUE(stop_recording(services_));
    EXPECT_FALSE(system().muted());
    EXPECT_EQ(system().media(), SimMediaState::Playing);
    // The consumer loop's end undoes them again: nothing more happens.
    unmute_system_audio(mute(), *platform_.system_audio);
    resume_paused_media(media(), platform_);
    // One mute and one unmute. The stop cleared both marks, so the repeated calls above add
    // neither a change nor a request, nor a second log line.
    EXPECT_EQ(system().mute_changes(), 2);
    EXPECT_EQ(system().resume_requests(), 1);
    for (const char* line : {"System audio muted for recording", "Paused system media for recording",
                             "System audio unmuted after recording", "Resumed system media after recording"}) {
        EXPECT_EQ(logs.count(log::Level::Info, line), 1u) << line;
    }
}

TEST_F(MuteAndPauseTest, WhatTheUserMutedOrPausedIsLeftAsItWas) {
    struct Case {
        const char* what;
        Json settings;
        bool user_muted;
        SimMediaState media;
        int pause_requests;
        const char* debug_line;
    };
    // A missing mute setting means no muting, while a missing pause setting means pausing. The
    // pause request goes out even with no player or a stopped one, and finds nothing to pause;
    // only the switched-off setting brings the count to 0.
    const Case cases[] = {
        {"output already muted", {{"mute_during_recording", true}}, true, SimMediaState::Paused, 1,
         "Output already muted by user, skipping"},
        {"no media player", {{"mute_during_recording", false}}, false, SimMediaState::NoPlayer, 1,
         "SMTC pause: no active media session (no-op)"},
        {"media stopped, mute missing", Json::object(), false, SimMediaState::Stopped, 1, nullptr},
        {"pausing switched off", {{"pause_media_on_recording", false}}, false, SimMediaState::Playing, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Settings of the case before must not linger: the first row turns muting on, and the
        // third relies on that key being absent.
        settings_cache::reset_for_testing();
        set({{"extra_recording_buffer_ms", 0}});
        std::vector<std::pair<std::string, Json>> values;
        for (const auto& [k, v] : c.settings.items()) values.emplace_back(k, v);
        set(values);
        // A new simulation starts its counters at zero, so the counts below belong to this case
        // alone.
        use_new_simulation();
        // The remembered input device stems from the simulation just replaced.
        recorder().input_device_memory().forget();
        system().set_muted_by_user(c.user_muted);
        system().set_media(c.media);
        LogCapture logs;
        start();
        ASSERT_TRUE(stop_recording(services_));
        EXPECT_EQ(system().muted(), c.user_muted);
        EXPECT_EQ(system().media(), c.media);
        // The user's own mute is not counted, so 0 also holds for the row where the output is
        // muted throughout.
        EXPECT_EQ(system().mute_changes(), 0);
        EXPECT_EQ(system().pause_requests(), c.pause_requests);
        EXPECT_EQ(system().resume_requests(), 0);
        if (c.debug_line) {
            EXPECT_EQ(logs.count(log::Level::Debug, c.debug_line), 1u);
        }
    }
}

TEST_F(MuteAndPauseTest, CancelAndAFailedCaptureUndoToo) {
    set({{"mute_during_recording", true}});
    system().set_media(SimMediaState::Playing);
    start();
    ASSERT_TRUE(cancel_recording(services_));
    EXPECT_FALSE(system().muted());
    EXPECT_EQ(system().media(), SimMediaState::Playing);

    // Makes the capture fail after the output was muted and the media paused, so the failed start
    // has to undo both itself.
    ASSERT_TRUE(sim_->audio->fail_start(mic_, "refused"));
    ASSERT_FALSE(start_dictation(services_, {}));
    EXPECT_FALSE(system().muted());
    EXPECT_EQ(system().media(), SimMediaState::Playing);
    // Two rounds of mute and unmute, one for the cancelled recording and one for the start that
    // failed; each round also resumes the player once.
    EXPECT_EQ(system().mute_changes(), 4);
    EXPECT_EQ(system().resume_requests(), 2);
}

TEST_F(MuteAndPauseTest, FailuresAreLoggedAndTheRecordingGoesOn) {
    set({{"mute_during_recording", true}});
    system().set_media(SimMediaState::Playing);
    // Makes the mute and the pause fail with this text, which the warnings below repeat.
    system().fail_calls("sound server gone");
    LogCapture logs;
    start();
    EXPECT_EQ(logs.count(log::Level::Warn, "Failed to mute output: sound server gone"), 1u);
    EXPECT_EQ(logs.count(log::Level::Warn, "SMTC pause failed: sound server gone"), 1u);
    // A failed call leaves no mark, so the stop has nothing to undo and sends no resume request.
    EXPECT_FALSE(mute().muted_by_us.load());
    EXPECT_FALSE(media().paused_by_us());
    ASSERT_TRUE(stop_recording(services_));
    EXPECT_EQ(system().resume_requests(), 0);
}

TEST_F(MuteAndPauseTest, APlayerThatDoesNotAnswerHoldsUpNeitherStartNorCancel) {
    wire(50ms);
    system().set_media(SimMediaState::Playing);
    system().hold_media_calls(true);
    LogCapture logs;
    start();  // returns although the player has not answered
    EXPECT_EQ(logs.count(log::Level::Warn, "Media player did not answer the pause within 50 ms; going on without waiting"),
              1u);
    // The unanswered pause is not yet counted as the recording's own, so the cancel that follows
    // has nothing it could resume.
    EXPECT_FALSE(media().paused_by_us());
    ASSERT_TRUE(cancel_recording(services_));
    // The pause arrives after the recording ended: the player is resumed at once.
    system().hold_media_calls(false);
    // The resume is triggered by the late answer and not by the cancel, which has already
    // returned, so the test has to wait for it.
    ASSERT_TRUE(eventually([&] { return system().resume_requests() == 1; }));
    EXPECT_EQ(system().media(), SimMediaState::Playing);
    EXPECT_FALSE(media().paused_by_us());
}

TEST_F(MuteAndPauseTest, ALatePauseDuringTheRecordingIsResumedByItsStop) {
    wire(50ms);
    system().set_media(SimMediaState::Playing);
    system().hold_media_calls(true);
    start();
    system().hold_media_calls(false);
    // The stop must come after the late pause has been taken over; stopping earlier would give the
    // case where the answer finds the recording ended.
    ASSERT_TRUE(eventually([&] { return media().paused_by_us(); }));
    EXPECT_EQ(system().media(), SimMediaState::Paused);
    ASSERT_TRUE(stop_recording(services_));
    EXPECT_EQ(system().media(), SimMediaState::Playing);
    EXPECT_EQ(system().resume_requests(), 1);
}

TEST_F(MuteAndPauseTest, AResumeThatIsNotAnsweredDoesNotHoldUpTheStop) {
    wire(50ms);
    system().set_media(SimMediaState::Playing);
    start();
    ASSERT_TRUE(media().paused_by_us());
    // Held only from here on, so the pause at the start is answered normally and the resume alone
    // gets stuck.
    system().hold_media_calls(true);
    ASSERT_TRUE(stop_recording(services_));
    // The mark goes when the resume is asked for, not when the player answers, so a second end of
    // the recording would not ask again.
    EXPECT_FALSE(media().paused_by_us());
    system().hold_media_calls(false);
    // The resume was only delayed: once calls go through again, the player starts playing without
    // a further request.
    ASSERT_TRUE(eventually([&] { return system().media() == SimMediaState::Playing; }));
}

TEST_F(MuteAndPauseTest, TheExitHandlerUnmutesWhatARecordingMuted) {
    set({{"mute_during_recording", true}});
    start();
    ASSERT_TRUE(system().muted());
    // The shutdown's unmute step as the program wires it.
    engine::voice_commands::audit_log::VoiceAuditLog voice_audit;
    engine::residency::IdleWatcher idle_watcher;
    desktop::DisplayMonitor display_monitor;
    // Only the unmute step is run out of the wired set, and the recording is still going on at
    // this point. The other parts are there because the wiring takes them.
    startup::wire_shutdown_steps({.platform = platform_,
                                  .mute = mute(),
                                  .voice_audit = voice_audit,
                                  .idle_watcher = idle_watcher,
                                  .hotkey_state = services_.hotkeys,
                                  .display_monitor = display_monitor})
        .unmute_system_audio();
    EXPECT_FALSE(system().muted());
    ASSERT_TRUE(cancel_recording(services_));
    // The mute at the start and the unmute by the shutdown step. The step cleared the mark, so the
    // later cancel leaves the output alone.
    EXPECT_EQ(system().mute_changes(), 2);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
