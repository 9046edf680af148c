// The level meter: chunk levels, the normalised value, its cadence and the
// adaptation of floor and ceiling.
#include "audio_fixture.hpp"

#include "engine/audio/level_meter.hpp"

#include <cmath>
#include <limits>

namespace brimvale::engine::audio::test {
namespace {

// Feeds hand-made chunks to chunk_level(), normalized_level() and LevelMeter, and compares the
// results with figures worked out in dB. The state that carries over is levels_: a meter is built
// on it, measures against its floor and ceiling, and writes the adapted figures and the current
// level back to it. SetUp gives a test the range -50 to -12 dB; a test that runs several adapting
// meters has to restore that range itself.
class LevelMeterTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        levels_.set_noise_floor_db(-50);
        levels_.set_speech_ceiling_db(-12);
    }
    // The figures the meters of a test adapt and store.
    LevelMeterState levels_;
};

TEST_F(LevelMeterTest, ChunkLevelMixesRmsAndPeak) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> samples;
        float level;
    };
    // The level is 0.6 times the RMS plus 0.4 times the peak. The spike has an RMS of sqrt(1/4) =
    // 0.5 and a peak of 1, which gives 0.7; for the square wave both are 0.5, so the weights do
    // not show.
    const std::vector<Case> cases = {
        {"square", {0.5f, -0.5f, 0.5f, -0.5f}, 0.5f},
        {"one spike", {1.0f, 0.0f, 0.0f, 0.0f}, 0.6f * 0.5f + 0.4f * 1.0f},
        {"empty", {}, 0.0f},
        {"non-finite sample: rms 0, peak over the finite ones", {nan, 0.25f}, 0.4f * 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(chunk_level(c.samples), c.level);
    }
}

TEST_F(LevelMeterTest, NormalisedLevelBetweenFloorAndCeiling) {
    struct Case {
        float level, floor, ceiling, want;
    };
    // A level lands at its distance above the floor divided by the span: 0.01 is -40 dB, 10 dB
    // above -50, in a span of 38 dB. The last three rows have no positive span to divide by, so
    // the result can only be 0 or 1.
    const std::vector<Case> cases = {
        {0.5f, -50, -12, 1.0f},            // -6 dB, above the ceiling
        {0.01f, -50, -12, 10.0f / 38.0f},  // -40 dB: about 0.263
        {0.1f, -50, -12, 30.0f / 38.0f},   // -20 dB: about 0.789
        {0.001f, -50, -12, 0.0f},          // -60 dB, below the floor
        {0.0f, -50, -12, 0.0f},
        {0.01f, -30, -35, 0.0f},           // ceiling below floor, level below floor
        {0.1f, -30, -35, 1.0f},            // ceiling below floor: at or above the floor reads 1
        {0.1f, -20, -20, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.level << " in " << c.floor << ".." << c.ceiling);
        EXPECT_NEAR(normalized_level(c.level, c.floor, c.ceiling), c.want, 1e-4);
    }
}

TEST_F(LevelMeterTest, EmitsEveryThirdChunk) {
    LevelMeter meter(levels_, false);
    const std::vector<float> square = {0.5f, -0.5f, 0.5f, -0.5f};
    std::vector<std::uint32_t> emitted_at;
    for (int i = 1; i <= 9; ++i) {
        // The other chunks return no value, so the counter is noted only where one was emitted.
        if (auto v = meter.on_chunk(square)) {
            emitted_at.push_back(meter.chunk_counter());
            EXPECT_FLOAT_EQ(*v, 1.0f);
        }
    }
    EXPECT_EQ(emitted_at, (std::vector<std::uint32_t>{3, 6, 9}));
    EXPECT_FLOAT_EQ(levels_.current_audio_level(), 1.0f);
}

TEST_F(LevelMeterTest, SilenceEmitsZeroAndAdaptsNothing) {
    LevelMeter meter(levels_, false);
    const std::vector<float> silence(480, 0.0f);
    // 120 chunks run well past the 90th, where a tone starts to adapt the figures, so unchanged
    // values show that silence is left out and not that it is too early.
    for (int i = 0; i < 120; ++i) {
        auto v = meter.on_chunk(silence);
        if (v) {
            EXPECT_EQ(*v, 0.0f);
        }
    }
    EXPECT_FLOAT_EQ(levels_.noise_floor_db(), -50);
    EXPECT_FLOAT_EQ(levels_.speech_ceiling_db(), -12);
    const auto s = meter.session();
    EXPECT_EQ(s.loud_count, 0u);
    EXPECT_FALSE(s.min_db || s.max_db || s.running_peak);
}

TEST_F(LevelMeterTest, AdaptationStartsAtChunk90AndKeepsACalibratedFloor) {
    const std::vector<float> tone(480, 0.1f);  // -20 dB
    // The running peak after 90 chunks: -20 dB, less the decay at chunk 90.
    const float peak = 20.0f * std::log10(0.1f) - 0.15f;
    struct Case {
        bool calibrated;
        float floor, ceiling;
    };
    // The tone is -20 dB. Uncalibrated, the floor would be -23 but stops at -25, and the ceiling
    // goes straight to -20.15 + 3 = -17.15. Calibrated, the floor stays and the ceiling moves 5%
    // of the way: -11.4 - 0.8575 = -12.2575.
    const std::vector<Case> cases = {
        {false, -25.0f, peak + 3.0f},                         // floor: min - 3 = -23, clamped
        {true, -50.0f, 0.95f * -12.0f + 0.05f * (peak + 3.0f)},  // ceiling sinks slowly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calibrated ? "calibrated" : "not calibrated");
        // The case before has left its adapted figures in levels_.
        levels_.set_noise_floor_db(-50);
        levels_.set_speech_ceiling_db(-12);
        LevelMeter meter(levels_, c.calibrated);
        for (int i = 0; i < 89; ++i) meter.on_chunk(tone);
        EXPECT_FLOAT_EQ(levels_.noise_floor_db(), -50);
        EXPECT_FLOAT_EQ(levels_.speech_ceiling_db(), -12);
        meter.on_chunk(tone);
        EXPECT_NEAR(levels_.noise_floor_db(), c.floor, 1e-3);
        EXPECT_NEAR(levels_.speech_ceiling_db(), c.ceiling, 1e-3);
    }
}

TEST_F(LevelMeterTest, CalibratedCeilingRisesAtOnceToALouderSpeaker) {
    levels_.set_speech_ceiling_db(-30);
    LevelMeter meter(levels_, true);
    const std::vector<float> loud(480, 0.5f);  // about -6 dB
    for (int i = 0; i < 90; ++i) meter.on_chunk(loud);
    // About -6.02 - 0.15 + 3 = -3.17 dB, reached in one step from -30; the 5% smoothing applies
    // only when a calibrated ceiling sinks.
    EXPECT_NEAR(levels_.speech_ceiling_db(), 20.0f * std::log10(0.5f) - 0.15f + 3.0f, 1e-3);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
