// Silence removal with the voice-activity model: the frame state machine, the
// settings, trimming and pause shortening, and the real Silero model on
// espeak-ng speech with known silences.
#include "engine/audio/preprocess.hpp"
#include "engine/audio/resample.hpp"
#include "engine/model_backend/onnx_backend.hpp"
#include "engine/vad/silence_removal.hpp"
#include "engine/vad/speech_segments.hpp"
#include "engine/vad/vad_config.hpp"
#include "engine/vad/vad_model.hpp"
#include "engine/vad/voice_activity_module.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_cache.hpp"

#include "../support/log_capture.hpp"
#include "../support/test_data_root.hpp"
#include "../support/wav_samples.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace {

namespace fs = std::filesystem;
using namespace brimvale::engine::vad;
using brimvale::SettingsSnapshot;
using brimvale::log::Level;
using brimvale::testing::LogCapture;
namespace settings_cache = brimvale::settings_cache;
namespace audio = brimvale::engine::audio;

const fs::path kWavs = BRIMVALE_VAD_WAVS;

std::vector<float> read_wav(const fs::path& path) {
    int rate = 0;
    auto samples = brimvale::testing::read_wav_samples(path, &rate);
    EXPECT_FALSE(samples.empty()) << path;
    EXPECT_EQ(rate, 16000);
    return samples;
}

// One probability per frame: 1 for the listed frames, 0 for the rest.
std::vector<float> frames_with_speech(std::size_t frames, std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    std::vector<float> p(frames, 0.0f);
    for (auto [from, to] : runs) {
        for (std::size_t j = from; j < to; ++j) p[j] = 1.0f;
    }
    return p;
}

// ------------------------------------------------------- state machine

TEST(SpeechSegments, OnsetConfirmationPrerollHangoverAndTheEnd) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::size_t n;
        std::vector<SpeechSegment> expected;
    };
    const std::size_t F = kVadFrame;
    const Case cases[] = {
        {"isolated frame is a false onset", frames_with_speech(60, {{20, 21}}), 60 * F, {}},
        {"confirmed at frame 5: pre-roll clamped to 0", frames_with_speech(60, {{4, 6}}), 60 * F, {{0, 21 * F}}},
        {"onset at 40 starts at 15360", frames_with_speech(80, {{40, 45}}), 80 * F, {{15'360, 60 * F}}},
        {"14 silent frames do not end speech", frames_with_speech(80, {{10, 20}, {34, 40}}), 80 * F, {{0, 55 * F}}},
        {"the 15th ends it at the end of that frame", frames_with_speech(80, {{10, 20}, {35, 40}}), 80 * F,
         {{0, 35 * F}, {25 * F, 55 * F}}},
        {"speech to the end includes the tail", frames_with_speech(30, {{20, 30}}), 30 * F + 100,
         {{10 * F, 30 * F + 100}}},
        {"unconfirmed onset at the end is dropped", frames_with_speech(30, {{29, 30}}), 30 * F, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segments_from_probabilities(c.probabilities, c.n, 0.5f), c.expected);
    }
}

TEST(SpeechSegments, ShortInputNonFiniteScoresAndScorerErrors) {
    int calls = 0;
    const FrameScorer speech = [&](std::span<float>, std::span<float>) -> tl::expected<float, std::string> {
        ++calls;
        return 1.0f;
    };
    auto none = detect_speech_segments(std::vector<float>(511, 0.0f), 0.5f, speech);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(calls, 0);

    // The context: each frame's input starts with the previous frame's last 64 samples.
    std::vector<float> ramp(3 * kVadFrame + 10);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    std::vector<std::vector<float>> inputs;
    const FrameScorer record = [&](std::span<float> input, std::span<float> state) -> tl::expected<float, std::string> {
        inputs.emplace_back(input.begin(), input.end());
        EXPECT_EQ(state.size(), kVadStateSize);
        return 0.0f;
    };
    ASSERT_TRUE(detect_speech_segments(ramp, 0.5f, record));
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0][0], 0.0f);
    EXPECT_EQ(inputs[0][64], 0.0f);
    EXPECT_EQ(inputs[1][0], static_cast<float>(kVadFrame - 64));
    EXPECT_EQ(inputs[1][64], static_cast<float>(kVadFrame));

    LogCapture logs;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(segments_from_probabilities(std::vector<float>{nan, 1.0f}, 1024, 0.5f).empty());
    EXPECT_EQ(logs.count(Level::Warn, "VAD: non-finite probability (nan) at chunk 0, treating as silence"), 1u);

    const FrameScorer failing = [](std::span<float>, std::span<float>) -> tl::expected<float, std::string> {
        return tl::unexpected(std::string("VAD inference error: boom"));
    };
    auto failed = detect_speech_segments(std::vector<float>(1024, 0.0f), 0.5f, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Engine error: VAD inference error: boom");
}

// ------------------------------------------------------------- settings

class VadSettings : public ::testing::Test {
protected:
    void SetUp() override { settings_cache::reset_for_testing(); }
    void TearDown() override { settings_cache::reset_for_testing(); }
    void set(const std::string& key, settings_cache::Json value) {
        settings_cache::apply_setting_overrides({{key, std::move(value)}});
    }
};

TEST_F(VadSettings, ClampsFallbacksAndModes) {
    LogCapture logs;
    set("vad_min_speech_duration_ms", 40'000);
    set("vad_padding_ms", 20'000);
    set("vad_threshold", 1.5);
    set("vad_mode", "pad");
    set("vad_provider", "other");
    VadConfig c = read_vad_config(SettingsSnapshot::current());
    EXPECT_EQ(c.min_speech_duration_ms, 30'000u);
    EXPECT_EQ(c.padding_ms, 10'000u);
    EXPECT_EQ(c.threshold, 1.0f);
    EXPECT_EQ(c.mode, VadMode::Pad);
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(logs.count(Level::Warn, "Unknown VAD provider 'other', falling back to 'sherpa'"), 1u);

    set("vad_threshold", -1.0);
    set("vad_mode", "Continuous");
    c = read_vad_config(SettingsSnapshot::current());
    EXPECT_EQ(c.threshold, 0.0f);
    EXPECT_EQ(c.mode, VadMode::Trim);  // case-sensitive

    set("vad_threshold", 1e300);
    EXPECT_EQ(read_vad_config(SettingsSnapshot::current()).threshold, kDefaultVadThreshold);
    EXPECT_EQ(logs.count(Level::Warn, "Non-finite vad_threshold (inf), falling back to default 0.24"), 1u);

    settings_cache::reset_for_testing();
    c = read_vad_config(SettingsSnapshot::current());
    EXPECT_EQ(c.threshold, 0.24f);
    EXPECT_EQ(c.min_speech_duration_ms, 100u);
    EXPECT_EQ(c.padding_ms, 500u);
}

// ------------------------------------------------- trimming and pauses

TEST(SilenceRemoval, TrimAndPadKeepTheirMargins) {
    std::vector<float> samples(100'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    const std::vector<SpeechSegment> segments{{20'000, 30'000}, {50'000, 60'000}};
    VadConfig trim;
    auto t = trim_to_segments(samples, segments, trim);
    EXPECT_EQ(t.size(), 60'000u - 15'200u);
    EXPECT_EQ(t.front(), 15'200.0f);
    VadConfig pad;
    pad.mode = VadMode::Pad;
    pad.padding_ms = 500;
    auto p = trim_to_segments(samples, segments, pad);
    EXPECT_EQ(p.front(), 12'000.0f);
    EXPECT_EQ(p.back(), 67'999.0f);
    pad.padding_ms = 10'000;
    EXPECT_EQ(trim_to_segments(samples, segments, pad).size(), samples.size());

    EXPECT_EQ(keep_long_segments(segments, 625), segments);  // 10,000 samples = 625 ms
    EXPECT_TRUE(keep_long_segments(segments, 626).empty());
}

TEST(SilenceRemoval, OnlyGapsLongerThanASecondAndAHalfAreCut) {
    std::vector<float> samples(200'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    // A gap of 32,000 samples keeps its first 6,400; everything else is copied.
    auto cut = shorten_pauses(samples, {{10'000, 20'000}, {52'000, 60'000}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), samples.size() - 25'600);
    EXPECT_EQ((*cut)[26'399], 26'399.0f);
    EXPECT_EQ((*cut)[26'400], 52'000.0f);
    // Exactly 24,000 is kept whole; a single segment changes nothing.
    EXPECT_FALSE(shorten_pauses(samples, {{10'000, 20'000}, {44'000, 60'000}}));
    EXPECT_FALSE(shorten_pauses(samples, {{10'000, 20'000}}));
}

// ------------------------------------------------------ the real model

TEST_F(VadSettings, MissingModelAndNoSession) {
    const fs::path empty = brimvale::testing::make_temp_dir("vad-empty");
    VadSession vad;
    auto missing = vad.load({empty});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Model load error: Silero VAD model not found (models/sherpa/silero_vad.onnx)");
    EXPECT_FALSE(vad.loaded());

    auto no_session = apply_vad(vad, std::vector<float>(16000, 0.0f), VadConfig{});
    ASSERT_FALSE(no_session);
    EXPECT_EQ(no_session.error().display(), "Model load error: VAD model not loaded");
    EXPECT_FALSE(remove_internal_silence(vad, std::vector<float>(16000, 0.0f), 0.24f, 100));

    LogCapture logs;
    VadConfig continuous;
    continuous.mode = VadMode::Continuous;
    auto whole = apply_vad(vad, std::vector<float>(100, 0.5f), continuous);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->size(), 100u);
    EXPECT_EQ(logs.count(Level::Info, "VAD mode 'continuous' is a no-op in batch mode, returning full audio"), 1u);
}

TEST_F(VadSettings, SileroTrimsPaddedSpeechThroughPreparation) {
    // The model is copied beside the executables by the build.
    ASSERT_TRUE(brimvale::executable_dir());
    VoiceActivityModule module;
    {
        LogCapture logs;
        ASSERT_TRUE(module.load_model());
        EXPECT_EQ(logs.count(Level::Info, "Silero VAD model loaded"), 1u);
        EXPECT_EQ(logs.containing("Loading Silero VAD model from: " + brimvale::executable_dir()->string()).size(), 1u);
    }
    set("vad_enabled", true);

    const auto padded = read_wav(kWavs / "padded.wav");
    ASSERT_GT(padded.size(), 16000u * 6);
    // Where the speech really is, by its energy.
    std::size_t first = 0, last = padded.size();
    while (first < padded.size() && std::abs(padded[first]) < 0.01f) ++first;
    while (last > 0 && std::abs(padded[last - 1]) < 0.01f) --last;

    LogCapture logs;
    audio::ResamplerCache resamplers;
    auto prepared = audio::preprocess_recording(resamplers, padded, 16000, &module, SettingsSnapshot::current());
    ASSERT_TRUE(prepared);
    const std::size_t kept = prepared->audio.size();
    const auto trimmed = logs.containing("VAD: trimmed ");
    ASSERT_EQ(trimmed.size(), 1u);
    EXPECT_EQ(trimmed[0].message, fmt::format("VAD: trimmed {:.1f}s -> {:.1f}s", padded.size() / 16000.0f, kept / 16000.0f));
    // Kept around the speech: the 0.3 s trim margin and the 10-frame pre-roll
    // before it, the 15-frame hangover after it (a few frames of detection
    // slack either way); the 2 s margins are gone.
    const std::size_t margins = 4'800 + 10 * 512 + 15 * 512;
    EXPECT_LE(kept, (last - first) + margins + 4 * 512);
    EXPECT_GE(kept, (last - first) + margins - 12 * 512);
    EXPECT_LT(kept, padded.size() - 2 * 16000);
}

TEST_F(VadSettings, SileroShortensOnlyPausesLongerThanTheHangoverAndPreroll) {
    VoiceActivityModule module;
    ASSERT_TRUE(module.load_model());
    const VadConfig config = read_vad_config(SettingsSnapshot::current());
    // A 2 s pause: the hangover (0.48 s) and the next pre-roll (0.32 s) leave
    // a gap of about 1.2 s, under the 1.5 s limit, so nothing changes.
    const auto two = read_wav(kWavs / "pause2.wav");
    EXPECT_FALSE(remove_internal_silence(module.session(), two, config.threshold, config.min_speech_duration_ms));
    // A 3.5 s pause: its gap (about 2.7 s) is cut to 0.4 s.
    const auto long_pause = read_wav(kWavs / "pause35.wav");
    auto shorter =
        remove_internal_silence(module.session(), long_pause, config.threshold, config.min_speech_duration_ms);
    ASSERT_TRUE(shorter);
    const double removed = static_cast<double>(long_pause.size() - shorter->size()) / 16000.0;
    EXPECT_NEAR(removed, 3.5 - 0.8 - 0.4, 0.25);

    // Through preparation, with pause removal on: the log line reports it.
    set("vad_enabled", true);
    set("silence_removal_enabled", true);
    LogCapture logs;
    audio::ResamplerCache resamplers;
    ASSERT_TRUE(audio::preprocess_recording(resamplers, long_pause, 16000, &module, SettingsSnapshot::current()));
    EXPECT_EQ(logs.containing("VAD: removed internal silence ").size(), 1u);
}

// The program's backend pre-loads the model into the session of its own
// voice-activity module, the one the dictation's preparation is handed;
// another backend's module keeps its own, empty session.
TEST_F(VadSettings, BackendPreloadFillsTheSessionOfItsOwnVoiceActivity) {
    brimvale::engine::model_backend::OnnxModelBackend backend;
    brimvale::engine::model_backend::OnnxModelBackend other;
    ASSERT_TRUE(backend.load_vad_model());
    ASSERT_NE(backend.voice_activity(), nullptr);
    EXPECT_TRUE(backend.voice_activity()->model_loaded());
    EXPECT_FALSE(other.voice_activity()->model_loaded());
}

}  // namespace
