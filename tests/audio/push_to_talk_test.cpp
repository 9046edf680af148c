// Push-to-talk's actions run by the dictation pipeline over the test's
// services: the taker opens keep-warm and starts the requested dictation, a
// refused start lets the microphone go and tells the interface, and a stop or
// cancel with nothing recording is only logged.

#include "audio_fixture.hpp"
#include "engine/audio/keep_warm.hpp"
#include "engine/dictation/push_to_talk.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "support/log_capture.hpp"

#include <memory>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace brimvale::dictation_value;
namespace {

using testing::LogCapture;
using PushToTalkTest = AudioFixture;

// The microphone opens as the taker takes the press, before the start runs:
// the start is held at the recorder's lifecycle lock meanwhile.
TEST_F(PushToTalkTest, TakerOpensKeepWarmThenStartsTheDictationForTheRequestedWindow) {
    hotkeys::PttActions actions;
    actions.push(StartRequest{.target_window = 99, .stop_on_release = false});
    actions.close();
    {
        const auto held = recorder().hold_lifecycle();
        // Returns once the line is closed and empty; the start runs on the runtime.
        take_push_to_talk_actions(services_, actions);
        EXPECT_TRUE(services_.keep_warm.active());
        EXPECT_TRUE(events("bv:recording_started").empty());
    }

    ASSERT_TRUE(eventually([&] { return !events("bv:recording_started").empty(); }));
    const AudioState state = recorder().state();
    ASSERT_EQ(state.kind, AudioStateKind::Recording);
    ASSERT_TRUE(state.dictation);
    EXPECT_EQ(state.dictation->target_hwnd, std::optional<std::int64_t>(99));
    EXPECT_EQ(event_payload("bv:recording_started", 0), (Json{{"stop_on_release", false}}));
    ASSERT_TRUE(cancel_recording(services_));
}

TEST_F(PushToTalkTest, RefusedStartLetsTheMicrophoneGoAndTellsTheInterface) {
    ASSERT_TRUE(values_.bench.try_mark_running());
    services_.hotkeys.set_is_recording(true);
    open_keep_warm(services_);
    ASSERT_TRUE(services_.keep_warm.active());
    LogCapture logs;

    start_from_push_to_talk(services_, {.target_window = 5, .stop_on_release = true});

    EXPECT_FALSE(services_.keep_warm.active());
    EXPECT_FALSE(services_.hotkeys.is_recording());
    ASSERT_EQ(events("bv:recording_error").size(), 1u);
    EXPECT_EQ(event_payload("bv:recording_error", 0)["error"],
              "Engine error: Performance benchmark is running — recording is paused until it finishes");
    EXPECT_TRUE(events("bv:model_missing").empty());
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    values_.bench.clear_running();
}

TEST_F(PushToTalkTest, StopAndCancelWithNothingRecordingOnlyLog) {
    LogCapture logs;
    run_push_to_talk_action(services_, hotkeys::CancelRecording{});
    EXPECT_EQ(logs.count(log::Level::Debug, "Cancel hotkey no-op: Engine error: Not recording"), 1u);

    run_push_to_talk_action(services_, hotkeys::StopRecording{});
    EXPECT_EQ(logs.count(log::Level::Error, "stop_recording failed: Engine error: Not recording"), 1u);
    EXPECT_TRUE(events("bv:recording_error").empty());
    EXPECT_TRUE(events("bv:recording_cancelled").empty());
}

}  // namespace
}  // namespace brimvale::engine::audio::test
