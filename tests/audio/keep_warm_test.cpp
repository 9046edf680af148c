// Keep-warm of the microphone and the start-up warm-up on the simulation: the
// pre-roll that the key press captures and how a recording takes it over,
// when keep-warm stays off, when it closes by itself, and what the warm-up logs.
#include "audio_fixture.hpp"

#include "engine/audio/device_warmup.hpp"
#include "engine/audio/keep_warm.hpp"
#include "support/recorder_fakes.hpp"

#include <thread>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace brimvale::dictation_value;
namespace {

using testing::LogCapture;

constexpr std::size_t kBlock = 480;  // one 10 ms block at 48000 Hz

class KeepWarmTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
    }
    void TearDown() override {
        keep_warm().stop();
        EXPECT_TRUE(eventually([&] { return streams_open() == 0 || recorder().is_recording(); }));
        AudioFixture::TearDown();
        EXPECT_TRUE(eventually([&] { return streams_open() == 0; }));
    }

    KeepWarm& keep_warm() { return services_.keep_warm; }

    // Starts a run on the fixture's recorder, platform, clock and load flag.
    void start() {
        keep_warm().start(recorder(), platform_, services_.clock, [this] { return loading_.load(); });
    }

    std::size_t streams_open() const {
        std::size_t n = 0;
        for (const auto& d : sim_->audio->devices()) n += d.running_streams;
        return n;
    }

    // Starts keep-warm and waits for its stream to be open.
    void start_and_wait_ready() {
        start();
        ASSERT_TRUE(eventually([&] { return keep_warm().ready(); }));
    }

    // The samples collected so far: the dictation's recording once one
    // runs, the keep-warm pre-roll before.
    std::size_t collected() { return recorder().dictation() ? recording_buffer_len() : keep_warm().preroll_len(); }

    // A copy of the running dictation's recorded samples.
    static std::vector<float> recorded() {
        std::vector<float> out;
        recorder().dictation()->recording->read([&](const std::vector<float>& samples) { out = samples; });
        return out;
    }

    // Plays `blocks` blocks of `value` on the default microphone and waits
    // until collected() holds `expect_len` samples.
    void hear(float value, int blocks, std::size_t expect_len) {
        ASSERT_TRUE(sim_->audio->feed(mic_, std::vector<float>(static_cast<std::size_t>(blocks) * kBlock, value)));
        play_blocks(blocks);
        ASSERT_TRUE(eventually([&] { return collected() >= expect_len; })) << collected();
    }

    std::atomic<bool> loading_{false};
};

TEST_F(KeepWarmTest, PreRollLeadsTheRecordingWhenTheRatesMatch) {
    start_and_wait_ready();
    EXPECT_EQ(keep_warm().rate(), 48000u);
    hear(0.25f, 10, 10 * kBlock);

    ASSERT_TRUE(start_dictation(services_, {}));
    EXPECT_EQ(recorder().dictation()->recording->sample_rate(), 48000u);
    ASSERT_TRUE(eventually([&] { return !keep_warm().active(); }));
    EXPECT_FALSE(keep_warm().ready());
    EXPECT_EQ(keep_warm().rate(), 0u);
    // The keep-warm stream closes; only the recording's own stays open.
    ASSERT_TRUE(eventually([&] { return streams_open() == 1; }));
    hear(0.5f, 5, 15 * kBlock);

    const auto samples = recorded();
    ASSERT_EQ(samples.size(), 15 * kBlock);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], i < 10 * kBlock ? 0.25f : 0.5f) << "sample " << i;
    }
}

TEST_F(KeepWarmTest, PreRollIsDroppedWhenTheRecordingRunsAtAnotherRate) {
    sim_->audio->add_device({"", "Headset", "", {16000, 1, platform::SampleFormat::F32}, {}});
    start_and_wait_ready();
    hear(0.25f, 10, 10 * kBlock);
    set({{"input_device", "Headset"}});

    ASSERT_TRUE(start_dictation(services_, {}));
    EXPECT_EQ(recording_buffer_len(), 0u);
    EXPECT_EQ(recorder().dictation()->recording->sample_rate(), 16000u);
}

TEST_F(KeepWarmTest, NoRunWhileBusyAndOneRunPerPress) {
    auto busy = std::make_shared<Dictation>();
    busy->recording = std::make_shared<Recording>(48000, std::vector<float>(100, 0.1f));
    place_state(recorder(), AudioState::recording(clock_->now(), busy));
    place_state(recorder(), AudioState::processing());
    start();
    EXPECT_FALSE(keep_warm().active());
    EXPECT_EQ(recording_buffer_len(), 100u);  // a dictation's audio is left alone

    place_state(recorder(), AudioState::idle());
    start_and_wait_ready();
    EXPECT_EQ(keep_warm().preroll_len(), 0u);  // a new run starts a new pre-roll
    hear(0.25f, 3, 3 * kBlock);
    // A second press within the run.
    start();
    EXPECT_EQ(keep_warm().preroll_len(), 3 * kBlock);
    EXPECT_EQ(streams_open(), 1u);
}

TEST_F(KeepWarmTest, ClosesAfterItsLimitAndKeepsWhatItHeard) {
    struct Case {
        bool loading;
        std::chrono::seconds limit;
    };
    for (const Case c : {Case{false, kKeepWarmLimit}, Case{true, kKeepWarmLimitWhileLoading}}) {
        SCOPED_TRACE(c.loading ? "model loading" : "no load");
        loading_ = c.loading;
        start_and_wait_ready();
        hear(0.25f, 2, 2 * kBlock);
        clock_->advance(c.limit - std::chrono::seconds(1));
        // Passes of 20 ms go by; the stream stays open short of the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(keep_warm().active());
        clock_->advance(std::chrono::seconds(1));
        ASSERT_TRUE(eventually([&] { return !keep_warm().active(); }));
        EXPECT_TRUE(eventually([&] { return streams_open() == 0; }));
        EXPECT_EQ(keep_warm().preroll_len(), 2 * kBlock);
        EXPECT_EQ(keep_warm().rate(), 48000u);  // a late take-over still keeps the pre-roll
        const auto late = keep_warm().take_preroll();
        ASSERT_TRUE(late);
        EXPECT_EQ(late->sample_rate, 48000u);
        EXPECT_EQ(late->samples.size(), 2 * kBlock);
    }
}

TEST_F(KeepWarmTest, WithoutAMicrophoneKeepWarmEndsQuietlyAndTheWarmupWarns) {
    sim_->audio->remove_device(mic_);
    LogCapture logs;
    start();
    ASSERT_TRUE(eventually([&] { return !keep_warm().active(); }));
    EXPECT_EQ(logs.count(log::Level::Debug, "Keep-warm stream not opened (non-fatal): No default input device available"),
              1u);
    EXPECT_EQ(keep_warm().rate(), 0u);

    warmup_audio_device(recorder().input_device_memory(), devices(), *clock_);
    EXPECT_EQ(logs.count(log::Level::Warn, "Audio device warmup failed (non-fatal): No default input device available"),
              1u);
}

TEST_F(KeepWarmTest, WarmupHoldsTheDeviceOpenThenCloses) {
    struct Case {
        const char* input_device;
        const char* line;
    };
    const std::string name = sim_->audio->devices().front().name;
    const std::string named_line = "Audio device warmup: '" + name + "' ready";
    for (const Case c : {Case{"", "Audio device warmup: 'default' ready"}, Case{name.c_str(), named_line.c_str()}}) {
        SCOPED_TRACE(c.line);
        set({{"input_device", c.input_device}});
        LogCapture logs;
        std::thread warm([this] { warmup_audio_device(recorder().input_device_memory(), devices(), *clock_); });
        ASSERT_TRUE(eventually([&] { return clock_->waiters() >= 1; }));
        EXPECT_EQ(streams_open(), 1u);
        clock_->advance(kDeviceWarmupHold);
        warm.join();
        EXPECT_EQ(streams_open(), 0u);
        EXPECT_EQ(logs.count(log::Level::Info, c.line), 1u);
    }
}

}  // namespace
}  // namespace brimvale::engine::audio::test
