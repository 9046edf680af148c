// The recording state machine: each named move leaves only the state it
// names, runs are told apart by their generations, the guard, and the status
// answer.
#include "audio_fixture.hpp"
#include "engine/audio/recording_transitions.hpp"
#include "support/recorder_fakes.hpp"

namespace brimvale::engine::audio::test {
namespace {

using testing::LogCapture;

// Drives the recorder through RecordingTransitions and checks after a move both what it answers
// and the state it leaves behind. The recorder numbers its processing runs from 1, and the moves
// that end or claim a run pass that number, so a late caller cannot disturb a newer run. Stopping
// and reprocessing borrow a lifecycle hold from the caller, while auto_stop gets the lock itself
// and keeps it inside the claim it returns. States whose route is not being tested are put in
// place directly with place_state.
class AudioStateTest : public AudioFixture {
protected:
    // Built afresh on each call; the state and the run counter live in the recorder, so results
    // still carry over from one call to the next.
    RecordingTransitions moves() { return RecordingTransitions(recorder()); }

    // Recording of a dictation of its own, with a recording of its own.
    std::shared_ptr<Recording> place_recording(std::int64_t target = 42) {
        auto dictation = std::make_shared<dictation_value::Dictation>();
        dictation->target_hwnd = target;
        // Moves recognise a recording by the object itself, not by its contents: another Recording
        // made with the same 16000 is refused as foreign.
        dictation->recording = std::make_shared<Recording>(16000);
        place_state(recorder(), AudioState::recording(clock_->now(), dictation));
        return dictation->recording;
    }
};

TEST_F(AudioStateTest, StopMovesOnlyItsOwnRecordingToProcessing) {
    LogCapture logs;
    // One hold is lent to all three stop attempts, so a refused attempt does not use it up.
    const auto hold = recorder().hold_lifecycle();
    EXPECT_FALSE(moves().stop_for_processing(hold, nullptr).has_value());
    // A refused stop must not consume a number. The counter is still 0 here, which is why the stop
    // that succeeds further down gets 1.
    EXPECT_EQ(recorder().processing_generation(), 0u);
    EXPECT_EQ(logs.count(log::Level::Debug, "State transition rejected: not this Recording (current=Idle)"), 1u);

    const auto recording = place_recording();
    EXPECT_FALSE(moves().stop_for_processing(hold, std::make_shared<Recording>(16000)).has_value())
        << "another loop's recording";
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
    const auto g = moves().stop_for_processing(hold, recording);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, 1u);
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
    // Asserted rather than expected, because the next check dereferences the dictation.
    ASSERT_TRUE(recorder().dictation());
    EXPECT_EQ(recorder().dictation()->target_hwnd, std::optional<std::int64_t>(42)) << "the dictation goes on";
    EXPECT_EQ(logs.count(log::Level::Debug, "State transition: Recording → Processing"), 1u);
}

// Puts three ways of ending a run through the same script. They differ only in marks_reset: the
// watchdog leaves the run's generation flagged as aborted, the other two do not.
TEST_F(AudioStateTest, RunEndsMoveOnlyTheCurrentRun) {
    struct Case {
        const char* name;
        std::function<bool(RecordingTransitions&, std::uint64_t)> end;
        bool marks_reset;
    };
    const std::vector<Case> cases = {
        {"task done", [](RecordingTransitions& m, std::uint64_t g) { return m.task_done(g); }, false},
        {"drop", [](RecordingTransitions& m, std::uint64_t g) { return m.drop(g); }, false},
        {"watchdog", [](RecordingTransitions& m, std::uint64_t g) { return m.watchdog(g); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the numbering again at 1, so the literal generations 1, 2 and 3 hold for every
        // case. It also clears the Recording state the previous case ended in, from which no
        // reprocessing could begin.
        recorder().reset();
        RecordingTransitions m = moves();
        // The hold is a temporary that ends with the statement, which leaves the lock free for the
        // next hold_lifecycle call.
        const auto first = m.begin_reprocessing(recorder().hold_lifecycle());
        ASSERT_EQ(first, std::optional<std::uint64_t>(1));
        // The first run was reset by a cancel and a retry began a second.
        ASSERT_TRUE(cancel_processing(recorder()));
        const auto second = m.begin_reprocessing(recorder().hold_lifecycle());
        ASSERT_EQ(second, std::optional<std::uint64_t>(2));
        // Run 2 is processing now, so an end carrying 1 is refused and changes nothing; the same
        // call with 2 succeeds.
        EXPECT_FALSE(c.end(m, 1)) << "the reset run's late end leaves the newer run";
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
        EXPECT_TRUE(c.end(m, 2));
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
        EXPECT_EQ(recorder().generation_aborted(2), c.marks_reset);

        // A recording started while the run went on owns the state.
        ASSERT_TRUE(m.begin_reprocessing(recorder().hold_lifecycle()));
        place_recording();
        // This run has number 3, the current one, and is still refused: a matching generation is
        // not enough, the state must also be Processing.
        EXPECT_FALSE(c.end(m, 3));
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
    }
}

TEST_F(AudioStateTest, AClaimedDeliveryIsNoLongerReset) {
    RecordingTransitions m = moves();
    ASSERT_TRUE(m.begin_reprocessing(recorder().hold_lifecycle()));
    // Once claimed, the run can be neither cancelled nor reset by the watchdog, and the refused
    // attempts do not flag it as aborted.
    ASSERT_TRUE(m.claim_delivery(1));
    EXPECT_FALSE(cancel_processing(recorder()));
    EXPECT_FALSE(m.watchdog(1));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
    EXPECT_FALSE(recorder().generation_aborted(1));
    // The claim blocks resets but not the normal end. The return to Idle is also what allows the
    // next run to begin.
    EXPECT_TRUE(m.task_done(1));

    // Reset first: the claim is refused, so nothing of the run surfaces.
    ASSERT_TRUE(m.begin_reprocessing(recorder().hold_lifecycle()));
    ASSERT_TRUE(cancel_processing(recorder()));
    EXPECT_FALSE(m.claim_delivery(2));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
}

TEST_F(AudioStateTest, ReprocessingBeginsOnlyFromIdle) {
    const auto hold = recorder().hold_lifecycle();
    place_recording();
    EXPECT_FALSE(moves().begin_reprocessing(hold).has_value());
    // Placing the state directly does not count a generation, so the 0 checked at the end shows
    // that both refusals left the counter alone.
    place_state(recorder(), AudioState::processing());
    EXPECT_FALSE(moves().begin_reprocessing(hold).has_value());
    EXPECT_EQ(recorder().processing_generation(), 0u);
}

TEST_F(AudioStateTest, TheLoopsMovesGiveWayToACommandThatStopsTheRecording) {
    const auto recording = place_recording();
    // Atomic because this thread sets it while the loop thread polls it.
    std::atomic<bool> stop_asked{false};
    std::optional<AutoStopClaim> claim;
    {
        // A command holds the lifecycle lock: the loop waits for it ...
        const auto command = recorder().hold_lifecycle();
        std::thread loop([&] { claim = moves().auto_stop(recording, [&] { return stop_asked.load(); }); });
        // ... until the command asks the recording to stop: the loop gives up.
        stop_asked = true;
        // Joined while the command still holds the lock: an auto_stop that waited for the lock
        // without asking the callback would hang here. After the join, claim can be read without
        // further synchronisation.
        loop.join();
    }
    EXPECT_FALSE(claim.has_value());
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
    // The lock is free by now, so it is the callback's answer alone that makes abandon refuse.
    EXPECT_FALSE(moves().abandon(recording, [] { return true; }));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);

    // Nobody stops it: the automatic stop moves it on and keeps the lock.
    claim = moves().auto_stop(recording, [] { return false; });
    ASSERT_TRUE(claim.has_value());
    // The attempt that gave up took no number, so this is still run 1.
    EXPECT_EQ(claim->generation, 1u);
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
    EXPECT_FALSE(recorder().try_hold_lifecycle().has_value()) << "held until the hand-over";
    // Dropping the claim is what frees the lifecycle lock; the check before it fails to get the
    // lock, the one after it succeeds.
    claim.reset();
    EXPECT_TRUE(recorder().try_hold_lifecycle().has_value());

    const auto other = place_recording();
    EXPECT_TRUE(moves().abandon(other, [] { return false; }));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
}

TEST_F(AudioStateTest, GuardReturnsItsRunToIdleButNeverOverridesRecording) {
    {
        LogCapture logs;
        // The guard acts in its destructor, so the inner braces below stand for a task that ended
        // without reporting back.
        ASSERT_TRUE(moves().begin_reprocessing(recorder().hold_lifecycle()));
        { RecordingStateGuard guard(recorder()); }
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
        EXPECT_EQ(logs.count(log::Level::Warn, "RecordingStateGuard: resetting state to Idle (task panicked or dropped)"),
                  1u);
    }
    {
        LogCapture logs;
        place_recording();
        { RecordingStateGuard guard(recorder()); }
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
        EXPECT_TRUE(logs.containing("RecordingStateGuard").empty());
    }
    {
        // The block before left the recorder in Recording, and reprocessing begins only from Idle.
        place_state(recorder(), AudioState::idle());
        ASSERT_TRUE(moves().begin_reprocessing(recorder().hold_lifecycle()));
        // Capturing starts after the run has begun, so that lines logged by the beginning cannot
        // spoil the check for an empty log.
        LogCapture logs;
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
    place_processing(recorder());
    EXPECT_EQ(get_recording_status(recorder(), *clock_), (Json{{"status", "processing"}, {"duration", nullptr}}));
    place_state(recorder(), AudioState::recording(clock_->now()));
    // The duration is measured on the clock passed in, so advancing it by 2500 ms gives exactly
    // 2.5 seconds without waiting.
    clock_->advance(std::chrono::milliseconds(2500));
    const Json status = get_recording_status(recorder(), *clock_);
    EXPECT_EQ(status["status"], "recording");
    EXPECT_FLOAT_EQ(status["duration"].get<float>(), 2.5f);
}

TEST_F(AudioStateTest, EngineActivityStoresUnixSeconds) {
    // Cut down to whole seconds, so an activity stored within the same second still passes the
    // lower bound; the 5 seconds above it allow for a slow machine.
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    recorder().record_engine_activity();
    EXPECT_GE(recorder().last_engine_activity(), before);
    EXPECT_LE(recorder().last_engine_activity(), before + 5);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
