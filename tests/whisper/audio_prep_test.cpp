// Resampling to 16 kHz, the gain steps of preparation, and the gates of the
// processing entry (empty, too short, too quiet), with the recording core
// behind a fake host.
#include "engine/audio/preprocess.hpp"
#include "app/app_handle.hpp"
#include "engine/preparation/preparation.hpp"
#include "engine/audio/recording_data.hpp"
#include "support/recorder_fakes.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/dictation/recording_router.hpp"
#include "engine/dictation/services.hpp"
#include "engine/audio/resample.hpp"
#include "engine/audio/voice_activity.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"

#include "../support/log_capture.hpp"
#include "support/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace brimvale::engine::audio;

using namespace brimvale::engine::dictation;

using namespace brimvale::dictation_value;
using namespace ::brimvale::engine::preparation;
using brimvale::SettingsSnapshot;
using brimvale::log::Level;
using brimvale::testing::LogCapture;
namespace settings_cache = brimvale::settings_cache;

// Starts at phase zero. The phase is computed in double so that it stays accurate for high sample
// indices, and the RMS over whole periods is amp / √2.
std::vector<float> sine(double freq, double rate, std::size_t n, double amp = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    }
    return out;
}

// A zero-mean square wave: its RMS and its peak are both `amp`.
std::vector<float> square(float amp, std::size_t n) {
    std::vector<float> out(n);
    // The mean is exactly zero for an even `n`. An odd one leaves amp / n, which for 0.1 over 4799
    // samples is far too small to move a level in these tests.
    for (std::size_t i = 0; i < n; ++i) out[i] = (i % 2 == 0) ? amp : -amp;
    return out;
}

// Covers the half-open range [from, to), which must not be empty because its length is the
// divisor. Summing in double keeps small samples from being lost in a large sum.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Frequency of the strongest bin of a plain DFT over `x[from, from + n)`,
// refined by parabolic interpolation of the neighbouring magnitudes.
double dominant_frequency(const std::vector<float>& x, std::size_t from, std::size_t n, double rate) {
    std::vector<double> mag(n / 2);
    // Bin 0 is the constant part and is left at zero, so an offset cannot pass for the strongest
    // tone. Bins from n / 2 upwards mirror the lower ones for real input.
    for (std::size_t k = 1; k < n / 2; ++k) {
        std::complex<double> acc;
        for (std::size_t i = 0; i < n; ++i) {
            // The cost grows with n squared: 4000 samples take about 8 million steps, which is why
            // callers pass a short stretch.
            acc += static_cast<double>(x[from + i]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n));
        }
        mag[k] = std::abs(acc);
    }
    std::size_t best = 1;
    // Starting from bin 1 and stopping before the last one guarantees that the peak has a
    // neighbour on both sides for the interpolation.
    for (std::size_t k = 2; k + 1 < n / 2; ++k) {
        if (mag[k] > mag[best]) best = k;
    }
    const double a = mag[best - 1], b = mag[best], c = mag[best + 1];
    // The vertex of the parabola through three magnitudes, as a shift in bins. With 1, 4 and 2 it
    // is 0.5 * -1 / -5 = 0.1, towards the larger neighbour.
    const double offset = 0.5 * (a - c) / (a - 2 * b + c);
    // At 16 kHz and 4000 samples a bin is 4 Hz wide, coarser than the 0.88 Hz allowed for a 440 Hz
    // tone, so the shift is needed for tones between bins.
    return (static_cast<double>(best) + offset) * rate / static_cast<double>(n);
}

// Each test starts with default settings and a resampler cache of its own,
// empty.
class SettingsScope : public ::testing::Test {
protected:
    void SetUp() override { settings_cache::reset_for_testing(); }
    void TearDown() override { settings_cache::reset_for_testing(); }
    // Each call overrides one key on top of the defaults, so several calls in a test add up.
    void set(const std::string& key, settings_cache::Json value) {
        settings_cache::apply_setting_overrides({{key, std::move(value)}});
    }
    ResamplerCache resamplers_;
};

// ---------------------------------------------------------------- resampling

using Resample = SettingsScope;

TEST_F(Resample, TrivialInputsAndTheZeroRate) {
    const std::vector<float> five = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f};
    // Input already at the target rate comes back sample for sample, hence the exact comparison.
    auto same = resamplers_.resample_to_16k(five, 16000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, five);

    auto empty = resamplers_.resample_to_16k({}, 44100);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(resamplers_.cached_resampler_rate()) << "no converter is built for empty input";

    // The check for empty input comes before the check of the rate, so a recording that captured
    // nothing is not reported as a bad device rate.
    auto empty_zero = resamplers_.resample_to_16k({}, 0);
    ASSERT_TRUE(empty_zero) << "empty input at 0 Hz is not an error";
    EXPECT_TRUE(empty_zero->empty());

    auto zero = resamplers_.resample_to_16k(five, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Source sample rate cannot be zero");
}

TEST_F(Resample, ToneKeepsItsFrequencyAndLevel) {
    struct Case {
        std::uint32_t rate;
        double freq;
    };
    // Covers whole and fractional ratios and both directions: 8000 Hz has to be raised to 16 kHz,
    // the others lowered.
    const Case cases[] = {{48000, 1000.0}, {44100, 440.0}, {22050, 3000.0}, {8000, 700.0}, {96000, 5000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto in = sine(c.freq, c.rate, c.rate);  // 1 s
        auto out = resamplers_.resample_to_16k(in, c.rate);
        ASSERT_TRUE(out);
        // One second should give close to 16,000 samples. The bound leaves room for the dropped
        // tail and makes sure that a quarter of the length plus 4000 stays inside the output.
        ASSERT_GT(out->size(), 15000u);
        // The middle half: away from the converter's delay and the cut tail.
        const std::size_t from = out->size() / 4;
        const std::size_t n = 4000;
        // The tolerance is 0.2 percent, for example 2 Hz at 1000 Hz.
        EXPECT_NEAR(dominant_frequency(*out, from, n, 16000.0), c.freq, c.freq * 0.002);
        // A wrong gain in the converter would show here: a sine of amplitude 0.5 has an RMS of
        // about 0.354.
        EXPECT_NEAR(rms(*out, from, from + n), 0.5 / std::sqrt(2.0), 0.01);
    }
}

TEST_F(Resample, ContentAboveEightKilohertzIsFilteredOut) {
    // 12 kHz at 48 kHz would fold onto 4 kHz without the low-pass filter.
    const auto in = sine(12000.0, 48000.0, 48000);
    auto out = resamplers_.resample_to_16k(in, 48000);
    ASSERT_TRUE(out);
    // The tone goes in at about 0.354, so this asks for roughly 37 dB of damping. The first and
    // last 2000 samples are left out because a filter rings where a tone starts and stops.
    EXPECT_LT(rms(*out, 2000, out->size() - 2000), 0.005);
}

TEST_F(Resample, OutputLengthFollowsWholeConverterBlocks) {
    // 48 kHz: blocks of 513 input frames give 171 output frames. One sample is
    // one 1024-frame chunk (1 sample and 1023 zeros): one whole block.
    auto one = resamplers_.resample_to_16k(std::vector<float>{0.5f}, 48000);
    ASSERT_TRUE(one);
    // The chunk holds 1024 frames, of which one block uses 513. The other 511 stay behind in the
    // converter.
    EXPECT_EQ(one->size(), 171u);
    // 48,000 samples are 47 chunks (46 full, 896 samples plus zeros) = 48,128
    // frames = 93 whole blocks; the remaining 419 frames stay in the buffer.
    auto second = resamplers_.resample_to_16k(std::vector<float>(48000, 0.0f), 48000);
    ASSERT_TRUE(second);
    // This also shows that the 511 frames left by the first call were cleared. With them there
    // would be 48,639 frames and so 94 blocks.
    EXPECT_EQ(second->size(), 93u * 171u);
}

// A cache holds one converter at a time. Asking again for the same rate reuses it after a reset,
// and another rate replaces it.
TEST_F(Resample, CachedConverterIsResetAndReplacedPerRate) {
    const auto in = sine(440.0, 44100.0, 10000);
    auto first = resamplers_.resample_to_16k(in, 44100);
    ASSERT_TRUE(first);
    EXPECT_EQ(resamplers_.cached_resampler_rate(), 44100u);
    auto again = resamplers_.resample_to_16k(in, 44100);
    ASSERT_TRUE(again);
    // Exact equality is deliberate: samples left over from the first run would change the start of
    // the second.
    EXPECT_EQ(*again, *first) << "the reused converter must start from a clean state";

    ASSERT_TRUE(resamplers_.resample_to_16k(in, 48000));
    EXPECT_EQ(resamplers_.cached_resampler_rate(), 48000u);
}

TEST_F(Resample, EachCacheKeepsItsOwnConverter) {
    const auto in = sine(440.0, 44100.0, 10000);
    // A second cache next to the fixture's would reveal a converter kept in shared static state.
    ResamplerCache other;
    ASSERT_TRUE(resamplers_.resample_to_16k(in, 44100));
    EXPECT_FALSE(other.cached_resampler_rate()) << "a conversion builds no converter in another cache";
    ASSERT_TRUE(other.resample_to_16k(in, 48000));
    EXPECT_EQ(resamplers_.cached_resampler_rate(), 44100u) << "another cache's conversion replaced this converter";
    EXPECT_EQ(other.cached_resampler_rate(), 48000u);
}

// ------------------------------------------------------------ gain steps

using Preprocess = SettingsScope;

// A constant 0.5 is pure offset, so removing the mean leaves exact zeros. Gain, normalisation and
// voice activity are off by default.
TEST_F(Preprocess, DefaultsOnlyResampleAndRemoveDc) {
    LogCapture logs;
    auto out =
        preprocess_recording(resamplers_, std::vector<float>(32000, 0.5f), 16000, nullptr, SettingsSnapshot::current());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->audio.size(), 32000u);
    for (float s : out->audio) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(out->applied_gain, 1.0f);
    const auto records = logs.records();
    // The exact count matters: steps that are switched off must not log.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Processing audio: 2.0s (32000 mono samples at 16000Hz)");
    EXPECT_EQ(records[1].message, "Resampled to 16kHz: 32000 samples (2.0s)");
    EXPECT_EQ(records[1].target, "brimvale_lib::engine::audio::transcription_pipeline");
}

TEST_F(Preprocess, ResampleFailureIsTheOnlyError) {
    // The rate of 0 makes the conversion fail. The resampler's own message is kept and a prefix is
    // added for the caller.
    auto out = preprocess_recording(resamplers_, {0.1f, 0.2f}, 0, nullptr, SettingsSnapshot::current());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Engine error: Resample failed: Source sample rate cannot be zero");
}

TEST_F(Preprocess, AutomaticGainTable) {
    set("agc_enabled", true);
    struct Case {
        float rms;
        float expected_gain;
    };
    // 0.01 is raised to 0.08. 0.005 gets a gain of 10 and ends at 0.05, so the gain is limited.
    // 0.0005 is too quiet to be raised, and 0.2 is already loud and is not turned down.
    const Case cases[] = {{0.01f, 8.0f}, {0.0005f, 1.0f}, {0.2f, 1.0f}, {0.005f, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rms);
        LogCapture logs;
        // For a square wave the level equals the amplitude, so the table can state RMS values
        // directly.
        auto samples = square(c.rms, 1000);
        const float gain = apply_agc(samples, SettingsSnapshot::current());
        EXPECT_NEAR(gain, c.expected_gain, 1e-4);
        // The buffer is changed in place, and the result may not go above full scale.
        EXPECT_NEAR(samples[0], std::min(1.0f, c.rms * c.expected_gain), 1e-5);
        // The line is logged even when the gain is 1.
        EXPECT_EQ(logs.count(Level::Info, "AGC applied"), 1u);
    }
}

TEST_F(Preprocess, PeakNormalisationTable) {
    struct Case {
        float peak;
        float expected_gain;
    };
    // 0.5 times 1.94 is 0.97. A peak of 0.9705 is above that and is left alone, 0.0001 is too
    // quiet to be raised, and 0.05 would need 19.4 but is held to 10.
    const Case cases[] = {{0.5f, 1.94f}, {0.9705f, 1.0f}, {0.0001f, 1.0f}, {0.05f, 10.0f}};
    {
        // A peak of 0.5 would get a gain of 1.94 if the step were on, so a gain of 1 proves that
        // it is off.
        auto samples = square(0.5f, 10);
        EXPECT_EQ(normalize_peak(samples, SettingsSnapshot::current()), 1.0f) << "off by default";
        EXPECT_EQ(samples[0], 0.5f);
    }
    set("normalize_enabled", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        LogCapture logs;
        auto samples = square(c.peak, 10);
        // One sample that is not a number must not spoil the search for the peak. It sits at index
        // 3, away from the sample checked below.
        samples[3] = std::nanf("");
        EXPECT_NEAR(normalize_peak(samples, SettingsSnapshot::current()), c.expected_gain, 1e-4);
        EXPECT_NEAR(samples[0], c.peak * c.expected_gain, 1e-5);
        EXPECT_EQ(logs.count(Level::Info, "Normalization applied"), 1u);
    }
}

// Stands in for the voice-activity module with cuts of known size, so the output length tells
// which steps ran: 32000 samples become 24000 after trimming and 4000 after pause removal.
class FakeVoiceActivity : public VoiceActivity {
public:
    VoiceActivityConfig config{true, false, 0.3f, 100};
    int pause_removals = 0;
    // Ignores the settings it is given, so tests that use this fake switch steps through `config`.
    VoiceActivityConfig read_config(const brimvale::SettingsSnapshot&) override { return config; }
    bool model_loaded() override { return true; }
    brimvale::AppResult<void> load_model() override { return {}; }
    brimvale::AppResult<std::optional<std::vector<float>>> apply_vad(const std::vector<float>& s,
                                                                     const VoiceActivityConfig&) override {
        // Drops the first half second at 16 kHz. The input must hold at least 8000 samples, or the
        // range would start beyond its end.
        return std::optional<std::vector<float>>(std::vector<float>(s.begin() + 8000, s.end()));
    }
    std::optional<std::vector<float>> remove_internal_silence(const std::vector<float>& s, float,
                                                              std::uint32_t) override {
        ++pause_removals;
        // Needs at least 4000 samples for the same reason. The call is counted so that a test can
        // tell a skipped step from one that changed nothing.
        return std::vector<float>(s.begin(), s.begin() + 4000);
    }
};

TEST_F(Preprocess, VoiceActivitySteps) {
    const auto speech = sine(300.0, 16000.0, 32000, 0.2);
    {
        SCOPED_TRACE("enabled but no voice-activity module");
        set("vad_enabled", true);
        LogCapture logs;
        // The null pointer stands for a missing module. Trimming is then skipped with a log line,
        // and the recording goes on at full length instead of failing.
        auto out = preprocess_recording(resamplers_, speech, 16000, nullptr, SettingsSnapshot::current());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->audio.size(), 32000u);
        EXPECT_EQ(logs.containing("VAD model failed to load, skipping silence trimming: ").size(), 1u);
    }
    FakeVoiceActivity vad;
    {
        SCOPED_TRACE("trimming without pause removal");
        LogCapture logs;
        auto out = preprocess_recording(resamplers_, speech, 16000, &vad, SettingsSnapshot::current());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->audio.size(), 24000u);
        EXPECT_EQ(logs.count(Level::Info, "VAD: trimmed 2.0s -> 1.5s"), 1u);
        // Pause removal has a setting of its own, which is still off here.
        EXPECT_EQ(vad.pause_removals, 0);
    }
    set("silence_removal_enabled", true);
    {
        SCOPED_TRACE("trimming and pause removal");
        LogCapture logs;
        auto out = preprocess_recording(resamplers_, speech, 16000, &vad, SettingsSnapshot::current());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->audio.size(), 4000u);
        // 4000 samples are exactly 0.25 s, which prints as 0.2 because an exact tie rounds to the
        // even digit.
        EXPECT_EQ(logs.count(Level::Info, "VAD: removed internal silence 1.5s -> 0.2s"), 1u);
    }
    vad.config.continuous = true;
    vad.pause_removals = 0;
    // The count was set back to zero just before, since the block above had already raised it.
    ASSERT_TRUE(preprocess_recording(resamplers_, speech, 16000, &vad, SettingsSnapshot::current()));
    EXPECT_EQ(vad.pause_removals, 0) << "no pause removal in continuous mode";
    vad.config.continuous = false;
    vad.config.enabled = false;
    auto untouched = preprocess_recording(resamplers_, speech, 16000, &vad, SettingsSnapshot::current());
    ASSERT_TRUE(untouched);
    // Full length shows that trimming was skipped too, although a working module was passed in.
    EXPECT_EQ(untouched->audio.size(), 32000u);
    EXPECT_EQ(vad.pause_removals, 0) << "vad_enabled false skips pause removal too";
}

// ------------------------------------------------------- processing entry

struct Retry {
    std::optional<std::int64_t> target_hwnd;
    // Compared by pointer in the tests, to see whether a buffer is shared rather than merely
    // equal.
    SharedAudio samples;
    float duration_secs = 0.0f;
};

// What processing did to its collaborators: the noise floor it was given,
// whether it left Processing and dropped the retry entry, the retry entry it
// left, the events, the task it handed on and the audio it saved.
struct FakeHost {
    // 0 means that no floor was measured, and the gate then falls back to a default.
    float floor = 0.0f;
    int leaves = 0;
    int retry_clears = 0;
    std::optional<Retry> retry;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<PreparedForRecognition> tasks;
    SharedAudio saved_audio;
    // The source rate of the converter the services' resampler cache kept.
    std::optional<std::uint32_t> kept_converter_rate;
};

// prepare_recording on a recorder of its own in Processing (as after a stop)
// whose retry entry is `host.retry` (or a stand-in), with `host.floor` as the
// stored noise floor, a resampler cache of its own and a shell that records
// the events; the outcome is written back into `host`.
brimvale::AppResult<nlohmann::json> process_recording(std::optional<std::int64_t> target_hwnd,
                                                      std::vector<float> samples, std::uint64_t generation,
                                                      std::uint32_t sample_rate, FakeHost& host,
                                                      DictationPtr dictation = nullptr) {
    Recorder recorder;
    // In Processing for the run of `generation`, as a stop leaves it.
    do place_processing(recorder);
    while (recorder.processing_generation() < generation);
    // An empty buffer whose address serves as a tag: if the entry still points to it afterwards,
    // preparation did not touch the entry.
    const auto stand_in = std::make_shared<const PreparedAudio>();
    // Has to be in place before the run, so that clearing, replacing and keeping the entry can be
    // told apart.
    recorder.keep_for_retry(host.retry ? RetryAudio{host.retry->samples, host.retry->duration_secs,
                                                    Dictation{.target_hwnd = host.retry->target_hwnd}}
                                       : RetryAudio{stand_in, 0.0f});
    // Declared before the services and read again at the end, because the resampler cache they use
    // lives in here.
    brimvale::testing::PipelineValues values;
    Services services = brimvale::testing::neutral_pipeline_services(values, recorder);
    // Keeps the audio instead of writing a file. The promise is fulfilled at once with no path, so
    // whoever waits on the future does not block.
    services.start_save = [&host](SharedAudio audio) {
        host.saved_audio = audio;
        std::promise<std::optional<std::filesystem::path>> p;
        p.set_value(std::nullopt);
        return p.get_future().share();
    };
    recorder.levels().set_noise_floor_db(host.floor);
    auto shell = brimvale::shell::create_sim_shell();
    // The shell is installed for the whole process and events travel through it, so it must be in
    // place before preparation starts.
    brimvale::app::install_shell(shell.get());
    const auto tap = shell->add_event_tap(
        [&host](const std::string& event, const nlohmann::json& payload) { host.events.emplace_back(event, payload); });

    // Without a dictation of its own a test runs on the settings as they are now, so its overrides
    // have to be made before this call.
    Dictation stopped = dictation ? *dictation : Dictation{.config = SettingsSnapshot::current()};
    // Target and generation are set even on a dictation that was passed in. The generation has to
    // agree with the run the recorder is in.
    stopped.target_hwnd = target_hwnd;
    stopped.generation = generation;
    Preparation prepared = prepare_recording(services.audio_prep(), stopped, Samples{std::move(samples), sample_rate});

    // The tap refers to `host` and the shell is local to this function, so both are detached
    // before either can go away.
    shell->remove_event_tap(tap);
    brimvale::app::install_shell(nullptr);
    // Idle means that preparation ended the run itself. For an accepted recording the recorder
    // stays in Processing for the task that follows.
    if (recorder.state().kind == AudioStateKind::Idle) ++host.leaves;
    const auto kept = recorder.retry_audio();
    // No entry at all counts as cleared. An entry with another buffer than the tag is copied back,
    // whether it is new or the one the test supplied.
    if (!kept) {
        ++host.retry_clears;
        host.retry.reset();
    } else if (kept->samples != stand_in) {
        host.retry = Retry{kept->dictation.target_hwnd, kept->samples, kept->duration_secs};
    }
    if (prepared.task) host.tasks.push_back(std::move(*prepared.task));
    host.kept_converter_rate = values.resamplers.cached_resampler_rate();
    // All effects are written to `host` before this return, so a test can examine them after a
    // failure as well.
    if (!prepared.answer) return tl::unexpected(prepared.answer.error());
    return recording_answer_json(RecordingAnswer::of(*prepared.answer));
}

using ProcessRecording = SettingsScope;

TEST_F(ProcessRecording, EmptyRecordingIsNoAudio) {
    FakeHost host;
    // Starts with an entry present. Otherwise its absence at the end would prove nothing.
    host.retry = Retry{};
    auto answer = process_recording(std::nullopt, {}, 1, 48000, host);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (nlohmann::json{{"status", "cancelled"}, {"reason", "no_audio"}}));
    EXPECT_EQ(host.leaves, 1);
    EXPECT_FALSE(host.retry);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "bv:transcription_completed");
    // The event carries an empty text besides the reason, so a listener for completion is told
    // even when nothing was transcribed.
    EXPECT_EQ(host.events[0].second, (nlohmann::json{{"text", ""}, {"cancelled", true}, {"reason", "no_audio"}}));
}

TEST_F(ProcessRecording, DurationGateAtThreeTenthsOfASecond) {
    struct Case {
        std::size_t prepared_samples;
        const char* status;
    };
    // The gate is 0.3 s at 16 kHz, which is 4800 samples. Exactly 4800 passes, and one fewer is
    // refused.
    const Case cases[] = {{4799, "cancelled"}, {4800, "processing"}, {4801, "processing"}, {100, "cancelled"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prepared_samples);
        FakeHost host;
        LogCapture logs;
        // 16 kHz input is prepared unchanged, so the count is the prepared count.
        auto answer = process_recording(std::nullopt, square(0.1f, c.prepared_samples), 7, 16000, host);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["status"], c.status);
        if (std::string(c.status) == "cancelled") {
            EXPECT_EQ((*answer)["reason"], "too_short");
            EXPECT_EQ(host.leaves, 1);
            // A refused recording also removes the earlier retry entry, so a retry cannot bring
            // back older audio.
            EXPECT_EQ(host.retry_clears, 1);
            EXPECT_TRUE(host.tasks.empty());
        } else {
            EXPECT_EQ(host.leaves, 0) << "the transcription task leaves Processing";
            ASSERT_EQ(host.tasks.size(), 1u);
        }
    }
    FakeHost host;
    LogCapture logs;
    ASSERT_TRUE(process_recording(std::nullopt, square(0.1f, 4799), 7, 16000, host));
    // 4799 samples are 0.29994 s. The measured value is printed with two digits, which is why the
    // line reads 0.30s < 0.3s.
    EXPECT_EQ(logs.count(Level::Debug, "Audio too short (0.30s < 0.3s) — skipping transcription"), 1u);
}

TEST_F(ProcessRecording, EnergyGateThresholdFollowsTheNoiseFloor) {
    struct Case {
        float floor;
        float threshold;
    };
    // The threshold is the floor plus 6 dB but at most -35 dB: -45 gives -39 and -60 gives -54,
    // while -30 would give -24 and is held at -35. An unset floor of 0 counts as -50 and gives
    // -44.
    const Case cases[] = {{0.0f, -44.0f}, {-45.0f, -39.0f}, {-30.0f, -35.0f}, {-60.0f, -54.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.floor);
        EXPECT_FLOAT_EQ(energy_gate_threshold_db(c.floor), c.threshold);
    }
}

TEST_F(ProcessRecording, EnergyGateLogLinesAndReasons) {
    {
        FakeHost host;  // floor unset: gate -44 dB
        LogCapture logs;
        auto answer = process_recording(std::nullopt, square(0.001f, 16000), 1, 16000, host);  // -60 dB
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (nlohmann::json{{"status", "cancelled"}, {"reason", "silence"}}));
        // The line names the floor actually used, -50.0, and not the stored 0.
        EXPECT_EQ(logs.count(Level::Debug,
                             "Audio energy too low (RMS=-60.0dB < threshold=-44.0dB, floor=-50.0dB) — skipping "
                             "transcription"),
                  1u);
        EXPECT_EQ(host.events.back().second["reason"], "silence");
        EXPECT_EQ(host.leaves, 1);
    }
    {
        FakeHost host;
        host.floor = -45.0f;
        LogCapture logs;
        // The margin above the measured floor is what counts: -20 dB against -45 + 6 = -39 dB.
        auto answer = process_recording(std::nullopt, square(0.1f, 16000), 1, 16000, host);  // -20 dB
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["status"], "processing");
        EXPECT_EQ(logs.count(Level::Debug,
                             "Energy gate passed: RMS=-20.0dB, threshold=-39.0dB (floor=-45.0dB + 6dB margin)"),
                  1u);
    }
}

TEST_F(ProcessRecording, LevelEqualToThresholdPassesAndLoudestWindowDecides) {
    const auto quiet = square(0.005f, 16000);
    // The floor is worked out from the measured level, about -46 dB, so that threshold and level
    // meet exactly.
    const float level = recording_level_db(quiet);
    const float floor = level - 6.0f;
    // Subtracting and adding 6 can lose a bit in float. If it did, the case would no longer test
    // equality.
    ASSERT_EQ(floor + 6.0f, level);
    FakeHost equal;
    equal.floor = floor;
    // Makes sure that the upper limit of the threshold is not what decides this case.
    ASSERT_LE(energy_gate_threshold_db(floor), -35.0f);
    auto answer = process_recording(std::nullopt, quiet, 1, 16000, equal);
    ASSERT_TRUE(answer);
    // Equality passes, so the refusal applies to levels strictly below the threshold.
    EXPECT_EQ((*answer)["status"], "processing");

    // 3 s of near-silence with one 0.3 s burst 3 dB above the -44 dB gate,
    // aligned to a window: the average is far below the gate, the loudest
    // window is not.
    std::vector<float> burst = square(0.0001f, 48000);
    // Turns -41 dB into an amplitude, about 0.0089.
    const float burst_amp = std::pow(10.0f, -41.0f / 20.0f);
    // Starts at 24000, which is five windows of 4800 samples. The burst fills a tenth of the
    // recording, so an average over the whole would read about -51 dB and be refused.
    for (std::size_t i = 24000; i < 24000 + 4800; ++i) burst[i] = (i % 2 == 0) ? burst_amp : -burst_amp;
    EXPECT_NEAR(recording_level_db(burst), -41.0f, 0.01f);
    FakeHost host;
    answer = process_recording(std::nullopt, burst, 1, 16000, host);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "processing");
}

TEST_F(ProcessRecording, EnergyGateJudgesTheCapturedLevelNotTheGainedOne) {
    // -50 dB as captured: automatic gain raises it by 20 dB to -30 dB, and peak
    // normalisation would raise it further; the -44 dB gate must still refuse.
    set("agc_enabled", true);
    set("normalize_enabled", true);
    FakeHost host;
    LogCapture logs;
    // 10 to the power of -2.5 is about 0.0032, which is -50 dB.
    auto answer = process_recording(std::nullopt, square(std::pow(10.0f, -2.5f), 16000), 1, 16000, host);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["reason"], "silence");
    // The level in the log is the captured one too, which shows that it was measured before any
    // gain was applied.
    EXPECT_EQ(logs.containing("Audio energy too low (RMS=-50.0dB").size(), 1u);
}

TEST_F(ProcessRecording, PreparationFailureKeepsThePreviousRetryEntry) {
    FakeHost host;
    // A real buffer, so the check below can tell the same entry from an equal copy.
    auto previous = std::make_shared<const PreparedAudio>(PreparedAudio(100, 0.1f));
    host.retry = Retry{42, previous, 1.0f};
    // The zero rate makes resampling fail after the recording has already passed the check for
    // empty input.
    auto answer = process_recording(std::nullopt, {0.1f, 0.2f}, 1, 0, host);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Engine error: Resample failed: Source sample rate cannot be zero");
    // A failure must also leave Processing, or the recorder would stay busy with a run that has no
    // task to end it.
    EXPECT_EQ(host.leaves, 1);
    ASSERT_TRUE(host.retry);
    // Compares pointers: the earlier recording can still be retried, since the failed one produced
    // nothing to replace it.
    EXPECT_EQ(host.retry->samples, previous);
    ASSERT_EQ(host.events.size(), 1u);
    // The event gives a general text, and the detailed cause goes back to the caller in the
    // returned error.
    EXPECT_EQ(host.events[0].first, "bv:transcription_error");
    // The event names the code of the failure it reports.
    EXPECT_EQ(host.events[0].second, (nlohmann::json{{"error", "audio preprocessing failed"}, {"code", "internal"}}));
}

TEST_F(ProcessRecording, PreparationResamplesWithTheCacheOfItsServices) {
    FakeHost host;
    ASSERT_TRUE(process_recording(std::nullopt, sine(440.0, 44100.0, 44100, 0.3), 1, 44100, host));
    // The rate is read from the cache inside the services, so a converter built in some other
    // cache would leave this empty.
    EXPECT_EQ(host.kept_converter_rate, 44100u);
    // 16 kHz needs no converter, so none is built.
    FakeHost direct;
    ASSERT_TRUE(process_recording(std::nullopt, square(0.1f, 16000), 1, 16000, direct));
    EXPECT_FALSE(direct.kept_converter_rate);
}

TEST_F(ProcessRecording, AcceptedRecordingIsKeptSavedAndHandedOver) {
    set("service", "parakeet");
    FakeHost host;
    // One second at 48 kHz with a target window, loud enough to pass both gates.
    auto answer = process_recording(std::int64_t{77}, sine(440.0, 48000.0, 48000, 0.3), 9, 48000, host);
    ASSERT_TRUE(answer);
    // The answer comes before any text exists. Recognition is the business of the task that is
    // handed on.
    EXPECT_EQ(*answer, (nlohmann::json{{"status", "processing"}}));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "bv:transcription_started");
    EXPECT_EQ(host.events[0].second, nlohmann::json::object());
    ASSERT_TRUE(host.retry);
    ASSERT_EQ(host.tasks.size(), 1u);
    const auto& task = host.tasks[0];
    // One buffer shared by the retry entry, the save and the task.
    EXPECT_EQ(task.audio, host.retry->samples);
    // Pointer equality again: the audio is not copied for the save, so no holder may change it.
    EXPECT_EQ(task.audio, host.saved_audio);
    EXPECT_EQ(host.retry->target_hwnd, 77);
    // The duration is that of the prepared audio. Here 93 whole converter blocks give 15,903
    // samples, about 0.994 s, and not the full second captured.
    EXPECT_FLOAT_EQ(host.retry->duration_secs, static_cast<float>(task.audio->size()) / 16000.0f);
    EXPECT_FLOAT_EQ(task.duration_secs, host.retry->duration_secs);
}

}  // namespace
