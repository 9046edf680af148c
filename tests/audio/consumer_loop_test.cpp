// The consumer loop with a manual clock: metering cadence, the stop drain,
// stream recovery after 2 s, the 10 s silent-stream end, device failures with
// and without salvage, and the length cap.
#include "audio_fixture.hpp"

#include "engine/audio/consumer_loop.hpp"
#include "engine/dictation/auto_stop.hpp"
#include "engine/dictation/stage_contexts.hpp"
#include "support/held_recogniser.hpp"
#include "support/recorder_fakes.hpp"

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace brimvale::dictation_value;
namespace {

using platform::SampleFormat;
using testing::LogCapture;

class ConsumerLoopTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        services_.recognisers = recogniser_.recognisers();
    }

    void TearDown() override {
        if (loop_.joinable()) {
            recording_->stop_signal().publish(true);
            loop_.join();
        }
        recogniser_.release();
        AudioFixture::TearDown();
    }

    // Opens the default device as a recording does and runs the loop on a
    // thread: the dictation's loop, which hands an automatic stop on to the
    // pipeline, or (`loop_alone`) the bare loop, whose answer is kept in
    // `answered_`.
    void start_loop(bool loop_alone = false) {
        auto found = recorder().input_device_memory().find(devices(), std::nullopt);
        ASSERT_TRUE(found) << found.error();
        rate_ = found->config.sample_rate;
        recording_ = std::make_shared<Recording>(rate_);
        auto stop = recording_->stop_signal().subscribe();
        auto [tx, rx] = make_chunk_channel();
        auto started = start_capture(devices(), found->device, found->config, found->format, std::move(tx));
        ASSERT_TRUE(started) << started.error();
        recording_->set_stream(std::move(started->stream));
        auto dictation = std::make_shared<Dictation>();
        dictation->recording = recording_;
        dictation->target_hwnd = 7;
        place_state(recorder(), AudioState::recording(clock_->now(), dictation));
        ConsumerInputs in;
        in.recording = recording_;
        in.device_key = "Simulated Microphone";
        in.chunks = std::move(rx);
        in.errors = std::move(started->errors);
        in.stop = std::move(stop);
        in.channels = found->config.channels;
        if (loop_alone) {
            loop_ = std::thread([this, in = std::move(in)]() mutable {
                answered_ = recording_consumer_loop(consumer_context(services_), std::move(in));
            });
        } else {
            loop_ = std::thread([this, in = std::move(in)]() mutable { run_consumer_loop(services_, std::move(in)); });
        }
    }

    void feed_tone(int blocks) {
        ASSERT_TRUE(sim_->audio->feed(mic_, sine_tone(static_cast<std::size_t>(blocks) * rate_ / 100, rate_)));
    }

    // Plays blocks and waits until the loop has buffered them, in batches
    // the chunk channel can hold.
    void play_and_wait(int blocks) {
        while (blocks > 0) {
            const int batch = std::min(blocks, 100);
            const std::size_t want = recording_buffer_len() + static_cast<std::size_t>(batch) * rate_ / 100;
            play_blocks(batch);
            ASSERT_TRUE(eventually([&] { return recording_buffer_len() >= want; }));
            blocks -= batch;
        }
    }

    void join() { loop_.join(); }

    // What the recogniser was handed (16 kHz audio) once the loop's end
    // passed the recording on.
    std::vector<testing::HeldRecogniser::Call> processed() { return recogniser_.calls(); }

    std::thread loop_;
    // What the bare loop answered (read after the join).
    std::optional<AutoStop> answered_;
    std::shared_ptr<Recording> recording_;
    std::uint32_t rate_ = 0;
    // Declared after the services, so that it goes first, once TearDown has
    // let its tasks go.
    testing::HeldRecogniser recogniser_;
};

TEST_F(ConsumerLoopTest, StereoChunksAreMixedToMono) {
    Recording recording(48000);
    recording.append(std::vector<float>{0.2f, 0.4f, -1.0f, 0.0f, 0.9f}, 2);
    EXPECT_EQ(recording.take(), (std::vector<float>{0.3f, -0.5f}));
    recording.append(std::vector<float>{0.1f, 0.2f, 0.3f}, 1);
    EXPECT_EQ(recording.len(), 3u);
}

TEST_F(ConsumerLoopTest, LevelEventEveryThirdChunkAndEveryChunkBuffered) {
    start_loop();
    feed_tone(9);
    play_and_wait(9);
    EXPECT_EQ(recording_buffer_len(), 9u * 480);
    EXPECT_TRUE(eventually([&] { return events("bv:audio_level").size() == 3; }));
    for (const auto& e : events("bv:audio_level")) {
        const float level = e.payload["level"].get<float>();
        EXPECT_GT(level, 0.0f);
        EXPECT_LE(level, 1.0f);
    }
    // The level query and the live preview read the levels of the recorder
    // the loop records for: the last level emitted is stored there.
    EXPECT_FLOAT_EQ(services_.recorder.levels().current_audio_level(),
                    events("bv:audio_level").back().payload["level"].get<float>());
}

TEST_F(ConsumerLoopTest, StopDrainsWhatIsQueuedAndLeavesANormalStopAlone) {
    LogCapture logs;
    start_loop();
    place_state(recorder(), AudioState::processing());  // what stop_recording does first
    // Chunks still queued when the stop arrives belong to the recording.
    play_blocks(4);
    recording_->stop_signal().publish(true);
    loop_.join();
    EXPECT_EQ(recording_buffer_len(), 4u * 480);
    EXPECT_EQ(logs.count(log::Level::Debug, "Audio consumer cancelled"), 1u);
    EXPECT_TRUE(events("bv:recording_stopped").empty());
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
}

// Stop and cancel publish the stop signal and then move the state themselves.
// A loop that took the state to Idle on its own would race them and end the
// dictation as a device disconnect (seen as a lost dictation under load).
TEST_F(ConsumerLoopTest, StopRequestLeavesTheStateToTheCommandThatAskedIt) {
    LogCapture logs;
    start_loop();
    recording_->stop_signal().publish(true);
    loop_.join();
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
    EXPECT_TRUE(events("bv:recording_stopped").empty());
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "Consumer loop exited while still Recording — resetting to Idle (device disconnect?)"),
              0u);
}

TEST_F(ConsumerLoopTest, StalledStreamIsReopenedOnceThenEndsAfterTenSilentSeconds) {
    LogCapture logs;
    ASSERT_TRUE(sim_->audio->stall(mic_, true));
    start_loop();
    advance_when_waiting(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return logs.count(log::Level::Info, "WASAPI stream reopened successfully") == 1; }));
    EXPECT_EQ(logs.count(log::Level::Warn, "No audio data after 2s — reopening WASAPI stream"), 1u);
    EXPECT_TRUE(has_active_stream());

    // The new stream delivers: 0.4 s of sound.
    ASSERT_TRUE(sim_->audio->stall(mic_, false));
    feed_tone(40);
    play_and_wait(40);
    ASSERT_TRUE(sim_->audio->stall(mic_, true));
    // 9.9 s of nothing: still recording.
    advance_when_waiting(std::chrono::milliseconds(9900));
    advance_when_waiting(std::chrono::milliseconds(100), 1);
    join();

    EXPECT_EQ(logs.count(log::Level::Warn, "No audio data after 2s — reopening WASAPI stream"), 1u);
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "Silent-stream watchdog: no audio chunks received for 10s — aborting recording"),
              1u);
    ASSERT_EQ(events("bv:recording_error").size(), 1u);
    EXPECT_EQ(event_payload("bv:recording_error", 0),
              (Json{{"error", "Audio stream stopped delivering data — please retry"}, {"code", "not_found"}}));
    // 0.4 s buffered and no stop asked: the audio goes to the pipeline.
    ASSERT_TRUE(eventually([&] { return processed().size() == 1; }));
    EXPECT_NEAR(static_cast<double>(processed()[0].audio->size()), 40u * 160, kConverterSlack);
    ASSERT_TRUE(recorder().retry_audio());
    EXPECT_EQ(recorder().retry_audio()->dictation.target_hwnd, std::optional<std::int64_t>(7));
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "silent_watchdog"}, {"salvaged", true}}));
    EXPECT_EQ(logs.count(log::Level::Warn, "Device failure mid-recording (silent_watchdog) — salvaging 0.4s of buffered audio"),
              1u);
}

TEST_F(ConsumerLoopTest, ReopenedStreamThatStaysSilentEndsWithoutSalvage) {
    LogCapture logs;
    ASSERT_TRUE(sim_->audio->stall(mic_, true));
    start_loop();
    advance_when_waiting(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return logs.count(log::Level::Info, "WASAPI stream reopened successfully") == 1; }));
    advance_when_waiting(std::chrono::seconds(10));
    join();
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    EXPECT_TRUE(processed().empty());
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "silent_watchdog"}}));
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "Consumer loop exited on device failure (silent_watchdog) with no salvageable audio — "
                         "resetting to Idle"),
              1u);
}

TEST_F(ConsumerLoopTest, FirstChunkJustBeforeTwoSecondsMeansNoReopen) {
    LogCapture logs;
    start_loop();
    advance_when_waiting(std::chrono::milliseconds(1900));
    play_and_wait(1);
    advance_when_waiting(std::chrono::seconds(10));
    join();
    EXPECT_TRUE(logs.containing("reopening").empty());
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "silent_watchdog"}}));
}

TEST_F(ConsumerLoopTest, FailedReopenEndsTheRecording) {
    LogCapture logs;
    ASSERT_TRUE(sim_->audio->stall(mic_, true));
    start_loop();
    ASSERT_TRUE(sim_->audio->fail_open(mic_, "busy"));
    advance_when_waiting(std::chrono::seconds(2));
    join();
    EXPECT_EQ(logs.count(log::Level::Warn, "WASAPI stream reopen failed: Failed to build input stream: busy"), 1u);
    EXPECT_EQ(event_payload("bv:recording_error", 0),
              (Json{{"error", "Audio device could not be reopened — please retry"}, {"code", "not_found"}}));
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "reopen_failed"}}));
}

TEST_F(ConsumerLoopTest, StreamErrorSalvagesOnlyEnoughAudio) {
    struct Case {
        int blocks;
        bool salvaged;
    };
    for (const Case c : {Case{20, false}, Case{500, true}}) {
        SCOPED_TRACE(c.blocks);
        recorded_.clear();
        recogniser_.forget_calls();
        start_loop();
        feed_tone(c.blocks);
        play_and_wait(c.blocks);
        ASSERT_TRUE(sim_->audio->break_streams(mic_, "device unplugged"));
        play_blocks(1);
        join();
        EXPECT_EQ(event_payload("bv:recording_error", 0), (Json{{"error", "device unplugged"}, {"code", "not_found"}}));
        ASSERT_EQ(events("bv:recording_stopped").size(), 1u);
        if (c.salvaged) {
            EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "stream_error"}, {"salvaged", true}}));
            ASSERT_TRUE(eventually([&] { return processed().size() == 1; }));
            EXPECT_NEAR(static_cast<double>(processed()[0].audio->size()), 500u * 160, kConverterSlack);
            EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
        } else {
            EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "stream_error"}}));
            EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
            EXPECT_EQ(recording_buffer_len(), 0u);
            EXPECT_TRUE(processed().empty());
        }
    }
}

// The loop itself only answers a salvage: the dictation moved on to
// Processing with its audio still buffered, and nothing announced or
// recognised until the answer is handed over.
TEST_F(ConsumerLoopTest, SalvageIsAnsweredAndRunsThePipelineOnlyWhenHandedOver) {
    start_loop(true);
    const DictationPtr dictation = recorder().dictation();
    feed_tone(500);
    play_and_wait(500);
    ASSERT_TRUE(sim_->audio->break_streams(mic_, "device unplugged"));
    play_blocks(1);
    join();

    ASSERT_TRUE(answered_);
    EXPECT_EQ(answered_->label, "Device-failure salvage");
    EXPECT_EQ(answered_->payload, (Json{{"reason", "stream_error"}, {"salvaged", true}}));
    EXPECT_EQ(answered_->dictation, dictation);
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
    EXPECT_GE(recording_buffer_len(), 500u * 480);
    EXPECT_TRUE(events("bv:recording_stopped").empty());
    EXPECT_TRUE(processed().empty());

    hand_over_auto_stop(services_, std::move(*answered_));
    EXPECT_FALSE(recording_->has_stream());
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"reason", "stream_error"}, {"salvaged", true}}));
    ASSERT_TRUE(eventually([&] { return processed().size() == 1; }));
    EXPECT_NEAR(static_cast<double>(processed()[0].audio->size()), 500u * 160, kConverterSlack);
}

TEST_F(ConsumerLoopTest, StopsByItselfAtThirtyMinutes) {
    LogCapture logs;
    sim_->audio->remove_device(mic_);
    mic_ = sim_->audio->add_device({"", "Narrowband", "", {16000, 1, SampleFormat::F32}, {}}, true);
    start_loop();
    feed_tone(300);
    play_and_wait(1);
    // Chunks keep coming every 6.1 s (under the 10 s silence limit) until the
    // 300th chunk, when 1823.9 s have passed.
    for (int i = 1; i < 299; ++i) {
        SCOPED_TRACE(i);
        advance_when_waiting(std::chrono::milliseconds(6100));
        play_and_wait(1);
    }
    // The 300th chunk ends the recording at once: the loop hands the buffer to
    // processing, which empties it, so waiting for the buffer to grow could
    // miss the moment. Leaving Recording is the wait here (a failure, not a
    // hung join, when the cap does not trip).
    advance_when_waiting(std::chrono::milliseconds(6100));
    play_blocks(1);
    ASSERT_TRUE(eventually([&] { return recorder().state().kind != AudioStateKind::Recording; }));
    join();
    EXPECT_EQ(logs.count(log::Level::Warn, "Auto-stopping recording: max_duration (1823s, 48000 samples)"), 1u);
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), (Json{{"auto_stopped", true}, {"reason", "max_duration"}}));
    ASSERT_TRUE(eventually([&] { return processed().size() == 1; }));
    EXPECT_EQ(processed()[0].audio->size(), 48000u);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
