// The recording state machine: guarded transitions, generations, the guard
// and the status answer.
#include "audio_fixture.hpp"

namespace brimvale::engine::audio::test {
namespace {

using testing::LogCapture;

class AudioStateTest : public AudioFixture {};

TEST_F(AudioStateTest, TransitionFromRecordingOnlyLeavesRecording) {
    LogCapture logs;
    EXPECT_FALSE(transition_from_recording(AudioState::processing()).has_value());
    EXPECT_EQ(processing_generation(), 0u);
    EXPECT_EQ(logs.count(log::Level::Debug, "State transition rejected: not Recording (current=Idle)"), 1u);

    set_audio_state(AudioState::recording(42, clock_->now()));
    auto target = transition_from_recording(AudioState::processing());
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, std::optional<std::int64_t>(42));
    EXPECT_EQ(current_audio_state().kind, AudioStateKind::Processing);
    EXPECT_EQ(processing_generation(), 1u);
    EXPECT_EQ(logs.count(log::Level::Debug, "State transition: Recording → Processing"), 1u);
}

TEST_F(AudioStateTest, EnterProcessingAlwaysStartsANewGenerationButAbortsNothing) {
    enter_processing();
    const auto first = processing_generation();
    enter_processing();
    EXPECT_EQ(processing_generation(), first + 1);
    EXPECT_FALSE(generation_aborted(first));
}

TEST_F(AudioStateTest, ForceIdleAbortsOnlyAProcessingRun) {
    struct Case {
        AudioState state;
        bool reset;
    };
    const std::vector<Case> cases = {
        {AudioState::idle(), false},
        {AudioState::recording(std::nullopt, clock_->now()), false},
        {AudioState::processing(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(audio_state_name(c.state.kind)));
        reset_audio_state_for_testing();
        enter_processing();  // generation 1 exists
        set_audio_state(c.state);
        EXPECT_EQ(force_idle_if_processing(), c.reset);
        EXPECT_EQ(aborted_generation(), c.reset ? 1u : 0u);
        EXPECT_EQ(generation_aborted(1), c.reset);
        if (!c.reset) {
            EXPECT_EQ(current_audio_state().kind, c.state.kind);
        }
    }
}

TEST_F(AudioStateTest, GuardReturnsProcessingToIdleButNeverOverridesRecording) {
    {
        LogCapture logs;
        enter_processing();
        { RecordingStateGuard guard(recorder()); }
        EXPECT_EQ(current_audio_state().kind, AudioStateKind::Idle);
        EXPECT_EQ(logs.count(log::Level::Warn, "RecordingStateGuard: resetting state to Idle (task panicked or dropped)"),
                  1u);
    }
    {
        LogCapture logs;
        set_audio_state(AudioState::recording(std::nullopt, clock_->now()));
        { RecordingStateGuard guard(recorder()); }
        EXPECT_EQ(current_audio_state().kind, AudioStateKind::Recording);
        EXPECT_EQ(logs.count(log::Level::Debug,
                             "State transition rejected: expected predicate failed (current=Recording), wanted Idle"),
                  1u);
        EXPECT_TRUE(logs.containing("RecordingStateGuard").empty());
    }
    {
        LogCapture logs;
        enter_processing();
        {
            RecordingStateGuard guard(recorder());
            guard.disarm();
        }
        EXPECT_EQ(current_audio_state().kind, AudioStateKind::Processing);
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST_F(AudioStateTest, StatusAnswersStateAndRecordingDuration) {
    EXPECT_EQ(get_recording_status(recorder()), (Json{{"status", "idle"}, {"duration", nullptr}}));
    enter_processing();
    EXPECT_EQ(get_recording_status(recorder()), (Json{{"status", "processing"}, {"duration", nullptr}}));
    set_audio_state(AudioState::recording(std::nullopt, clock_->now()));
    clock_->advance(std::chrono::milliseconds(2500));
    const Json status = get_recording_status(recorder());
    EXPECT_EQ(status["status"], "recording");
    EXPECT_FLOAT_EQ(status["duration"].get<float>(), 2.5f);
}

TEST_F(AudioStateTest, EngineActivityStoresUnixSeconds) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    record_engine_activity();
    EXPECT_GE(last_engine_activity(), before);
    EXPECT_LE(last_engine_activity(), before + 5);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
