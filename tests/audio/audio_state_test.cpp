// The recording state machine: guarded transitions, generations, the guard
// and the status answer.
#include "audio_fixture.hpp"
#include "support/recorder_fakes.hpp"

namespace brimvale::engine::audio::test {
namespace {

using testing::LogCapture;

class AudioStateTest : public AudioFixture {};

TEST_F(AudioStateTest, TransitionFromRecordingOnlyLeavesRecording) {
    LogCapture logs;
    EXPECT_FALSE(recorder().transition_from_recording(AudioState::processing()).has_value());
    EXPECT_EQ(recorder().processing_generation(), 0u);
    EXPECT_EQ(logs.count(log::Level::Debug, "State transition rejected: not Recording (current=Idle)"), 1u);

    auto dictation = std::make_shared<dictation::Dictation>();
    dictation->target_hwnd = 42;
    recorder().set_state(AudioState::recording(clock_->now(), dictation));
    auto target = recorder().transition_from_recording(AudioState::processing());
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, std::optional<std::int64_t>(42));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
    EXPECT_EQ(recorder().processing_generation(), 1u);
    EXPECT_EQ(logs.count(log::Level::Debug, "State transition: Recording → Processing"), 1u);
}

TEST_F(AudioStateTest, EnterProcessingAlwaysStartsANewGenerationButAbortsNothing) {
    recorder().enter_processing();
    const auto first = recorder().processing_generation();
    recorder().enter_processing();
    EXPECT_EQ(recorder().processing_generation(), first + 1);
    EXPECT_FALSE(recorder().generation_aborted(first));
}

TEST_F(AudioStateTest, ForceIdleAbortsOnlyAProcessingRun) {
    struct Case {
        AudioState state;
        bool reset;
    };
    const std::vector<Case> cases = {
        {AudioState::idle(), false},
        {AudioState::recording(clock_->now()), false},
        {AudioState::processing(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(audio_state_name(c.state.kind)));
        recorder().reset();
        recorder().enter_processing();  // generation 1 exists
        recorder().set_state(c.state);
        EXPECT_EQ(recorder().force_idle_if_processing(), c.reset);
        EXPECT_EQ(recorder().aborted_generation(), c.reset ? 1u : 0u);
        EXPECT_EQ(recorder().generation_aborted(1), c.reset);
        if (!c.reset) {
            EXPECT_EQ(recorder().state().kind, c.state.kind);
        }
    }
}

TEST_F(AudioStateTest, GuardReturnsProcessingToIdleButNeverOverridesRecording) {
    {
        LogCapture logs;
        recorder().enter_processing();
        { RecordingStateGuard guard(recorder()); }
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
        EXPECT_EQ(logs.count(log::Level::Warn, "RecordingStateGuard: resetting state to Idle (task panicked or dropped)"),
                  1u);
    }
    {
        LogCapture logs;
        recorder().set_state(AudioState::recording(clock_->now()));
        { RecordingStateGuard guard(recorder()); }
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
        EXPECT_EQ(logs.count(log::Level::Debug,
                             "State transition rejected: expected predicate failed (current=Recording), wanted Idle"),
                  1u);
        EXPECT_TRUE(logs.containing("RecordingStateGuard").empty());
    }
    {
        LogCapture logs;
        recorder().enter_processing();
        {
            RecordingStateGuard guard(recorder());
            guard.disarm();
        }
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST_F(AudioStateTest, StatusAnswersStateAndRecordingDuration) {
    EXPECT_EQ(get_recording_status(recorder(), *clock_), (Json{{"status", "idle"}, {"duration", nullptr}}));
    recorder().enter_processing();
    EXPECT_EQ(get_recording_status(recorder(), *clock_), (Json{{"status", "processing"}, {"duration", nullptr}}));
    recorder().set_state(AudioState::recording(clock_->now()));
    clock_->advance(std::chrono::milliseconds(2500));
    const Json status = get_recording_status(recorder(), *clock_);
    EXPECT_EQ(status["status"], "recording");
    EXPECT_FLOAT_EQ(status["duration"].get<float>(), 2.5f);
}

TEST_F(AudioStateTest, EngineActivityStoresUnixSeconds) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    recorder().record_engine_activity();
    EXPECT_GE(recorder().last_engine_activity(), before);
    EXPECT_LE(recorder().last_engine_activity(), before + 5);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
