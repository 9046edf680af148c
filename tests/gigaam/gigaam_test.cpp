// The GigaAM recogniser: vocabulary, mel front end, CTC decoding, text repair,
// the provider attempts, and real loads and runs of the scripted fixture graph
// through ONNX Runtime.
#include "engine/gigaam/ctc_greedy.hpp"
#include "engine/gigaam/gigaam_mel.hpp"
#include "engine/gigaam/gigaam_model.hpp"
#include "engine/gigaam/gigaam_transcribe.hpp"
#include "engine/gigaam/gigaam_vocab.hpp"
#include "engine/gigaam/homoglyphs.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/model_backend/onnx_backend.hpp"
#include "engine/inference/onnx_session.hpp"
#include "settings/settings_cache.hpp"
#include "startup/subsystem_wiring.hpp"

#include "../support/log_capture.hpp"
#include "../support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>

namespace {

namespace fs = std::filesystem;
using namespace brimvale::engine::gigaam;
using brimvale::AppErrorKind;
using brimvale::engine::inference::ExecutionProvider;
using brimvale::engine::inference::GpuSelection;
using brimvale::log::Level;
using brimvale::testing::LogCapture;
namespace settings_cache = brimvale::settings_cache;
namespace onnx = brimvale::engine::inference::onnx;
using brimvale::SettingsSnapshot;

// The folder of the scripted fixture, not a file: the tests load it whole or copy model.onnx and
// vocab.txt out of it.
const fs::path kScripted = BRIMVALE_GIGAAM_SCRIPTED_MODEL;

// Creates the parent folders first, because an ofstream does not make them and its failure would
// go unnoticed here.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// ------------------------------------------------------------------ vocab

TEST(GigaamVocab, LinesIdsGapsAndTheBlank) {
    LogCapture logs;
    // The id is what follows the last space and the rest is the token, so "  a b 7 " gives "a b"
    // at 7. A leading plus is accepted, a negative or oversized id is not.
    const auto vocab = parse_gigaam_vocab("\u2581при 12\n<blk> 20\n  a b 7 \n\nnoid\nx -3\ny +4\nhuge 99999999999\n");
    // The table is as long as the highest id plus one, here 20 + 1, and ids that no line names,
    // such as 0 and 17, hold "<unk>".
    ASSERT_EQ(vocab.tokens.size(), 21u);
    EXPECT_EQ(vocab.tokens[12], "\u2581при");
    EXPECT_EQ(vocab.tokens[7], "a b");
    EXPECT_EQ(vocab.tokens[4], "y");
    EXPECT_EQ(vocab.tokens[0], "<unk>");
    EXPECT_EQ(vocab.tokens[17], "<unk>");
    EXPECT_EQ(vocab.blank_idx, 20u);
    // A bad line costs only itself: each is skipped with one warning that quotes it, and the lines
    // after it still load.
    for (const char* line : {"noid", "x -3", "huge 99999999999"}) {
        EXPECT_EQ(logs.count(Level::Warn, std::string("load_vocab: skipping unparseable vocab.txt line: ") + line), 1u)
            << line;
    }
    EXPECT_EQ(logs.count(Level::Info, "GigaAM vocab: 21 tokens, blank_idx=20"), 1u);
}

TEST(GigaamVocab, LaterDuplicateWinsAndAMissingBlankFallsBackToZero) {
    LogCapture logs;
    // Id 0 is given twice and "again" replaces "first". With no blank token in the list, index 0
    // is taken as the blank, and the warning names the token that now stands there.
    const auto vocab = parse_gigaam_vocab("first 0\nsecond 1\nagain 0\n");
    EXPECT_EQ(vocab.tokens, (std::vector<std::string>{"again", "second"}));
    EXPECT_EQ(vocab.blank_idx, 0u);
    EXPECT_EQ(logs.count(Level::Warn,
                         "GigaAM vocab has no <blank>/<blk> token — CTC decoding will treat index 0 ('again') as "
                         "blank, which can corrupt output. Check the model's vocab.txt."),
              1u);
    // Even an empty vocabulary keeps one entry, so the fallback blank index 0 still points at
    // something.
    EXPECT_EQ(parse_gigaam_vocab("").tokens, (std::vector<std::string>{"<unk>"}));
}

// ------------------------------------------------------------- front end

TEST(GigaamMel, FrameCountsAndTheDebugLine) {
    // The counts fit a window of 320 samples moved on by 160, with no padding: below 320 there is
    // no frame, then 1 + (n - 320) / 160 rounded down. For 16000 samples that is 1 + 98 = 99.
    EXPECT_EQ(gigaam_frame_count(319), 0u);
    EXPECT_EQ(gigaam_frame_count(320), 1u);
    EXPECT_EQ(gigaam_frame_count(479), 1u);
    EXPECT_EQ(gigaam_frame_count(480), 2u);
    EXPECT_EQ(gigaam_frame_count(16000), 99u);

    LogCapture logs;
    const auto features = compute_gigaam_features(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(features.frames, 99u);
    EXPECT_EQ(features.values.size(), 64u * 99u);
    EXPECT_EQ(logs.count(Level::Debug, "GigaAM mel: 99 frames x 64 mels"), 1u);
    // Silence sits on the log floor.
    EXPECT_FLOAT_EQ(features.values.front(), std::log(1e-10f));
}

// A band whose weights were all zero would ignore the sound and stay on the log floor, so each
// must have some bin above zero. A triangle's centre can fall between two bins, which is why the
// sampled peak is not required to be exactly one.
TEST(GigaamMel, FilterBankTrianglesPeakAtOneAndCoverTheBand) {
    const auto& bank = gigaam_filter_bank();
    ASSERT_EQ(bank.size(), kMelBands * kMelBins);
    for (std::size_t b = 0; b < kMelBands; ++b) {
        float peak = 0.0f;
        for (std::size_t k = 0; k < kMelBins; ++k) {
            // The bank is one flat array, band after band, with kMelBins weights for each.
            const float w = bank[b * kMelBins + k];
            EXPECT_GE(w, 0.0f);
            EXPECT_LE(w, 1.0f);
            peak = std::max(peak, w);
        }
        EXPECT_GT(peak, 0.0f) << "band " << b;
    }
    // The top filter reaches bin 160 (8 kHz at 321/16000 per hertz is 160.5).
    EXPECT_GT(bank[(kMelBands - 1) * kMelBins + 160], 0.0f);
}

TEST(GigaamMel, ToneEnergyLandsInItsBandsInTimeOrder) {
    // A 1 kHz tone: bin 1000 x 321 / 16000 = 20.06; the band whose centre is
    // closest to that bin carries the most energy in every frame.
    std::vector<float> tone(3200);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
    }
    // 3200 samples give 1 + 2880 / 160 = 19 frames.
    const auto f = compute_gigaam_features(tone);
    ASSERT_EQ(f.frames, 19u);
    const auto& bank = gigaam_filter_bank();
    std::size_t expected_band = 0;
    // The expected band is looked up in the bank itself, as the one that weighs bin 20 most, so
    // the test holds no band number that would have to follow a change of the filters.
    for (std::size_t b = 0; b < kMelBands; ++b) {
        if (bank[b * kMelBins + 20] > bank[expected_band * kMelBins + 20]) expected_band = b;
    }
    for (std::size_t t = 0; t < f.frames; ++t) {
        std::size_t best = 0;
        for (std::size_t b = 0; b < kMelBands; ++b) {
            // Values lie band by band, with all frames of one band together, so the index is b *
            // frames + t. Swapping the two would mix bands with moments in time, and the winner
            // would no longer be the same in each frame.
            if (f.values[b * f.frames + t] > f.values[best * f.frames + t]) best = b;
        }
        EXPECT_EQ(best, expected_band) << "frame " << t;
    }
}

// ----------------------------------------------------------- CTC decoding

std::vector<float> one_hot_rows(const std::vector<std::size_t>& rows, std::size_t vocab) {
    // One row of scores per time step, with the chosen id at 1 and the others at -5, so the winner
    // of each row is beyond doubt.
    std::vector<float> scores(rows.size() * vocab, -5.0f);
    for (std::size_t t = 0; t < rows.size(); ++t) scores[t * vocab + rows[t]] = 1.0f;
    return scores;
}

TEST(CtcGreedy, BlanksRepeatsTiesAndBadRows) {
    // Each pair is a token id and the time step where it first appeared.
    const std::vector<DecodedToken> expected{{5, 0}, {5, 3}, {7, 4}};
    // Step 1 repeats the 5 of step 0 and is dropped. The blank at step 2 separates the repeats, so
    // the 5 at step 3 counts again. The 7 is kept at step 4 and dropped at step 5.
    EXPECT_EQ(ctc_greedy_decode(one_hot_rows({5, 5, 0, 5, 7, 7}, 9), 6, 9, 0), expected);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Row 0: a tie keeps the lower index. Row 1: NaN never wins. Row 2:
    // nothing above -inf gives index 0 (the blank here, so nothing).
    const std::vector<float> scores{0.0f, 2.0f, 2.0f, nan, 1.0f, 0.5f, -inf, -inf, -inf};
    // Row 1 is won by index 1 again, the same id as row 0 with no blank between, so it merges and
    // only the token of step 0 remains.
    EXPECT_EQ(ctc_greedy_decode(scores, 3, 3, 0), (std::vector<DecodedToken>{{1, 0}}));

    LogCapture logs;
    // Two steps of three scores need six values. With five the decoder gives nothing at all,
    // instead of decoding the one complete row.
    EXPECT_TRUE(ctc_greedy_decode(std::vector<float>(5, 0.0f), 2, 3, 0).empty());
    EXPECT_EQ(logs.count(Level::Warn, "CTC: logits len 5 < expected 6 (time_steps=2 * vocab_size=3); ONNX shape mismatch"),
              1u);
}

// ------------------------------------------------------------------- text

TEST(GigaamText, TokensJoinIntoTrimmedRepairedText) {
    const std::vector<std::string> vocab{"<blk>", "\u2581при", "вет", "<unk>", "<pad>", "\u2581мир", "\u2581O", "K"};
    struct Case {
        std::vector<std::size_t> ids;
        std::string expected;
    };
    const Case cases[] = {
        {{1, 2}, "привет"},
        {{1, 3, 2, 4, 99}, "привет"},            // <unk>, <pad> and an id past the vocabulary dropped
        {{1, 2, 5, 6, 7}, "привет мир ОК"},      // Latin look-alikes in Cyrillic text
    };
    for (const Case& c : cases) {
        std::vector<DecodedToken> tokens;
        for (std::size_t i = 0; i < c.ids.size(); ++i) tokens.push_back({c.ids[i], i});
        EXPECT_EQ(gigaam_tokens_to_text(tokens, vocab), c.expected);
    }
}

// The letters in question look the same on screen: an expected "ОК" is Cyrillic where the input
// has Latin, so an edit here has to be checked by code point. Text with more Latin than Cyrillic
// letters, such as "Hello мир" with five against three, stays as it is.
TEST(Homoglyphs, ShortLatinRunsInCyrillicText) {
    const std::pair<std::string, std::string> cases[] = {
        {"Привет, мир OK", "Привет, мир ОК"},
        {"Привет WiFi", "Привет WiFi"},
        {"Привет TV", "Привет Т"},
        {"Hello мир", "Hello мир"},
        {"", ""},
        {"123", "123"},
        {"ам a", "ам а"},  // equal counts repair
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix_latin_homoglyphs(in), out) << in;
}

// ------------------------------------------------------- provider attempts

GpuSelection gpu(std::optional<std::string> name, std::optional<std::uint32_t> index, bool fell_back = false) {
    return {std::move(name), index, fell_back};
}

TEST(GigaamAttempts, ProviderAndGpuChoices) {
    // Stands in for the real GPU lookup. "auto" and "same" both find GPU 0, "missing" finds it too
    // but reports that it fell back, and any other device, such as "10de:1", is GPU 1.
    const auto selector = [](const std::string& device) {
        if (device == "auto") return gpu("Auto GPU", 0);
        if (device == "missing") return gpu("Auto GPU", 0, true);
        if (device == "same") return gpu("Auto GPU", 0);
        return gpu("Second GPU", 1);
    };
    using A = GigaamSessionAttempt;
    const auto cpu = ExecutionProvider::Cpu;
    const auto dml = ExecutionProvider::DirectMl;
    struct Case {
        ExecutionProvider provider;
        std::string accelerator, device;
        std::vector<A> expected;
    };
    // Order matters, as attempts are listed in the order of preference. With "auto" the chosen GPU
    // comes first and the CPU last, and the automatic GPU stands between them only if it is a
    // different one: "10de:1" gives GPU 1, GPU 0, CPU. An explicit "directml" has no CPU entry in
    // these cases, and GPU 0 is not listed twice when the device already led to it.
    const Case cases[] = {
        {cpu, "cpu", "auto", {{"CPU", cpu, std::nullopt}}},
        {dml, "directml", "auto", {{"DirectML 'Auto GPU'", dml, 0}}},
        {dml, "auto", "auto", {{"DirectML 'Auto GPU'", dml, 0}, {"CPU (final fallback)", cpu, std::nullopt}}},
        {dml, "auto", "10de:1", {{"DirectML 'Second GPU'", dml, 1},
                                 {"DirectML 'Auto GPU' (auto fallback)", dml, 0},
                                 {"CPU (final fallback)", cpu, std::nullopt}}},
        {dml, "directml", "missing", {{"DirectML 'Auto GPU'", dml, 0}}},
        {dml, "directml", "same", {{"DirectML 'Auto GPU'", dml, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accelerator + " / " + c.device);
        EXPECT_EQ(build_gigaam_attempts(c.provider, c.accelerator, c.device, selector), c.expected);
    }
    // No GPU listed (DXGI does not exist here): the system default, index 0.
    const auto none = [](const std::string&) { return gpu(std::nullopt, std::nullopt); };
    // Without a name or an index the attempt is still made, labelled 'system default' and with its
    // index left empty.
    EXPECT_EQ(build_gigaam_attempts(dml, "directml", "auto", none),
              (std::vector<A>{{"DirectML 'system default'", dml, std::nullopt}}));
}

// ------------------------------------------------------ loads and runs

class GigaamModelTest : public ::testing::Test {
protected:
    // The settings cache is shared by the whole process and some tests override values in it, so
    // it is cleared on both sides of each test.
    void SetUp() override { settings_cache::reset_for_testing(); }
    void TearDown() override { settings_cache::reset_for_testing(); }
    // A GPU lookup that finds nothing, so that these loads do not depend on the machine's
    // hardware.
    static GpuSelection no_gpu(const std::string&) { return {std::nullopt, std::nullopt, false}; }

    // The slot this test loads into and recognises from, empty at the start.
    GigaamSlot slot_;
};

TEST_F(GigaamModelTest, OpenerFailsOnAMissingFileBeforeTheRuntime) {
    // The null handle makes an empty wrapper without calling the runtime. The real constructor can
    // throw, so it runs inside ort_call, whose result can be asserted.
    Ort::SessionOptions options{nullptr};
    ASSERT_TRUE(onnx::ort_call([&] { options = Ort::SessionOptions(); }));
    auto session = onnx::open_onnx_session(options, "/nonexistent/model.onnx");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "File at `/nonexistent/model.onnx` does not exist");
}

TEST_F(GigaamModelTest, ScriptedGraphDecodesItsTokensIntoText) {
    LogCapture logs;
    ASSERT_TRUE(load_gigaam_model(slot_, kScripted, "gigaam-test", "cpu", SettingsSnapshot(), no_gpu));
    EXPECT_EQ(logs.count(Level::Info, "GigaAM session attempt 1/1: CPU"), 1u);
    EXPECT_EQ(logs.count(Level::Info, "GigaAM model loaded: gigaam-test"), 1u);
    const auto model = slot_.model();
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->on_gpu);
    EXPECT_EQ(model->blank_idx, 0u);

    // Two checks follow because the answer is nested: the outer result tells whether the run
    // failed, the inner optional whether there are scores.
    auto scores = run_gigaam_model(*model->session->session, std::vector<float>(16000, 0.01f));
    ASSERT_TRUE(scores);
    ASSERT_TRUE(scores->has_value());
    EXPECT_EQ((*scores)->steps, 6u);
    EXPECT_EQ((*scores)->vocab, 10u);
    // The graph's scores decode to the same tokens and steps as the hand-made rows of the CTC test
    // above, here with 10 ids in each row.
    EXPECT_EQ(ctc_greedy_decode((*scores)->scores, 6, 10, 0), (std::vector<DecodedToken>{{5, 0}, {5, 3}, {7, 4}}));
    // These counts must be read before transcribe_gigaam below, which runs the network again and
    // would log the same lines a second time.
    EXPECT_EQ(logs.count(Level::Debug, "GigaAM mel: 99 frames x 64 mels"), 1u);
    EXPECT_EQ(logs.count(Level::Debug, "GigaAM output: 6 steps x 10 vocab"), 1u);

    auto result = transcribe_gigaam(slot_, std::make_shared<const std::vector<float>>(16000, 0.01f));
    ASSERT_TRUE(result) << result.error().display();
    // Fits the ids 5, 5 and 7: the first two each open a word "при", and the last adds "вет" to
    // the second.
    EXPECT_EQ(result->text, "при привет");
    EXPECT_EQ(result->language, "ru");
    EXPECT_TRUE(result->segments.empty());
}

TEST_F(GigaamModelTest, ShortClipIsEmptyWithoutRunningTheNetwork) {
    ASSERT_TRUE(load_gigaam_model(slot_, kScripted, "gigaam-test", "cpu", SettingsSnapshot(), no_gpu));
    // Capturing starts after the load, so the log holds only what the transcription writes.
    LogCapture logs;
    // 319 samples are one short of the first window, which makes zero frames. The answer is a
    // success with empty text, not an error.
    auto result = transcribe_gigaam(slot_, std::make_shared<const std::vector<float>>(319, 0.01f));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->language, "ru");
    EXPECT_TRUE(logs.containing("GigaAM output").empty());
    EXPECT_TRUE(logs.containing("GigaAM mel").empty());
}

TEST_F(GigaamModelTest, WithoutDirectMlInTheRuntimeEveryAcceleratorRunsOnTheCpu) {
    // A precondition for the rest: with DirectML in the runtime, "auto" and "directml" could lead
    // to other attempts than the single CPU one.
    ASSERT_FALSE(onnx::directml_available());
    for (const char* accelerator : {"auto", "directml"}) {
        SCOPED_TRACE(accelerator);
        LogCapture logs;
        auto loaded = load_gigaam_model(slot_, kScripted, std::string("gigaam-") + accelerator, accelerator,
                                        SettingsSnapshot(), no_gpu);
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(logs.count(Level::Info, "GigaAM session attempt 1/1: CPU"), 1u);
        // The quote after DirectML belongs to the attempt labels, so a log line that merely
        // mentions DirectML does not fail the test.
        EXPECT_TRUE(logs.containing("DirectML '").empty());
        EXPECT_FALSE(slot_.model()->on_gpu);
    }
}

// The GPU choice is the one of the settings the load is handed (a
// dictation's own), not the settings of now.
TEST_F(GigaamModelTest, LoadTakesTheGpuDeviceOfTheSettingsItIsHanded) {
    // The cache says "0" and the snapshot handed to the load says "1", so the logged device shows
    // which of the two was read.
    settings_cache::apply_setting_overrides({{"gpu_device", "0"}});
    LogCapture logs;
    ASSERT_TRUE(load_gigaam_model(slot_, kScripted, "gigaam-test", "cpu",
                                  SettingsSnapshot(nlohmann::json{{"gpu_device", "1"}}), no_gpu));
    EXPECT_EQ(logs.count(Level::Info, "Loading GigaAM model: gigaam-test from " + kScripted.string() +
                                          " (accelerator: cpu, gpu_device: 1)"),
              1u);
}

TEST_F(GigaamModelTest, DamagedModelFileIsReportedInTheInterfaceLanguageWithItsPath) {
    const fs::path dir = brimvale::testing::make_temp_dir("gigaam-damaged");
    // The file exists and the vocabulary beside it is good, so the load can fail only on the
    // contents of the model.
    write_file(dir / "model.onnx", std::string(1'000'000, 'x'));
    fs::copy_file(kScripted / "vocab.txt", dir / "vocab.txt");
    // The message follows the interface language, so it is fixed to English before the load.
    settings_cache::apply_setting_overrides({{"language", "en"}});
    auto failed = load_gigaam_model(slot_, dir, "gigaam-damaged", "auto", SettingsSnapshot(), no_gpu);
    ASSERT_FALSE(failed);
    const std::string text = failed.error().message();
    EXPECT_TRUE(text.starts_with("The model file is damaged or incomplete. Delete it and download it again. (details: CPU: "))
        << text;
    EXPECT_NE(text.find((dir / "model.onnx").string()), std::string::npos) << text;
    // The shortened word matches both "DirectML" and "DirectMl", so neither spelling may appear
    // among the details.
    EXPECT_EQ(text.find("DirectM"), std::string::npos) << text;
}

// "cuda" is not refused: it leads to the same single CPU attempt as "cpu".
TEST_F(GigaamModelTest, CudaRunsOnTheCpuInOneAttempt) {
    LogCapture logs;
    ASSERT_TRUE(load_gigaam_model(slot_, kScripted, "gigaam-cuda", "cuda", SettingsSnapshot(), no_gpu));
    EXPECT_EQ(logs.count(Level::Info, "GigaAM session attempt 1/1: CPU"), 1u);
}

TEST_F(GigaamModelTest, FolderFilesTheQuantisedModelFirstAndClearErrors) {
    const fs::path dir = brimvale::testing::make_temp_dir("gigaam-files");
    // The int8 file is the working graph; model.onnx beside it is garbage.
    fs::copy_file(kScripted / "model.onnx", dir / "model.int8.onnx");
    fs::copy_file(kScripted / "vocab.txt", dir / "vocab.txt");
    write_file(dir / "model.onnx", "not a model");
    // Succeeds only if model.int8.onnx is picked over model.onnx, which no runtime could open.
    EXPECT_TRUE(load_gigaam_model(slot_, dir, "int8", "cpu", SettingsSnapshot(), no_gpu));

    const fs::path empty = brimvale::testing::make_temp_dir("gigaam-empty");
    auto none = load_gigaam_model(slot_, empty, "none", "cpu", SettingsSnapshot(), no_gpu);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Model load error: No ONNX model file in " + empty.string());

    // One byte is no model either, yet the error below is about vocab.txt: the vocabulary is read
    // before the model's contents are judged.
    write_file(empty / "model.onnx", "x");
    auto no_vocab = load_gigaam_model(slot_, empty, "none", "cpu", SettingsSnapshot(), no_gpu);
    ASSERT_FALSE(no_vocab);
    // Only the start is compared, since what follows the colon is the reason for the failed read.
    EXPECT_EQ(no_vocab.error().message().rfind("Failed to read vocab.txt: ", 0), 0u) << no_vocab.error().message();
    // Both failed loads left the slot alone, and the model loaded first is still there to
    // recognise with.
    EXPECT_EQ(slot_.model()->model_name, "int8");
}

TEST_F(GigaamModelTest, NoModelAndABusySession) {
    auto none = transcribe_gigaam(slot_, std::make_shared<const std::vector<float>>(16000, 0.0f));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Model load error: No GigaAM model loaded");

    ASSERT_TRUE(load_gigaam_model(slot_, kScripted, "gigaam-test", "cpu", SettingsSnapshot(), no_gpu));
    const auto model = slot_.model();
    // Holds the session as a running transcription would, until the end of the test. The call
    // below must then refuse at once: if it waited, this single thread would never get to release
    // the hold.
    const auto running = model->session->inference.try_hold();
    ASSERT_TRUE(running);
    auto busy = transcribe_gigaam(slot_, std::make_shared<const std::vector<float>>(16000, 0.0f));
    ASSERT_FALSE(busy);
    // A busy engine is a transcription error, unlike the missing model above, which displays as a
    // load error.
    EXPECT_EQ(busy.error().kind(), AppErrorKind::Transcription);
    EXPECT_EQ(busy.error().message(),
              "GigaAM engine is busy — a previous transcription is still running. Please retry in a moment.");
}

// Each ONNX backend owns its GigaAM slot: the dictation's GigaAM recogniser,
// as the start-up wiring builds it over a backend, recognises with the model
// loaded on that backend and finds none on another.
TEST_F(GigaamModelTest, TheWiredRecogniserReadsTheModelOfItsOwnBackend) {
    using brimvale::engine::inference::EngineKind;
    brimvale::engine::model_backend::OnnxModelBackend loaded;
    brimvale::engine::model_backend::OnnxModelBackend other;
    brimvale::engine::residency::ModelBackend without_gigaam;  // no GigaAM slot at all
    ASSERT_TRUE(loaded.load_gigaam_model(kScripted, "gigaam-test", "cpu", SettingsSnapshot()));
    EXPECT_EQ(loaded.loaded_model(EngineKind::GigaAM)->id, "gigaam-test");
    // Loading on one backend must leave the other empty, which a slot shared between backends
    // would break.
    EXPECT_FALSE(other.loaded_model(EngineKind::GigaAM));

    const auto retry_clock = std::make_shared<brimvale::engine::http::SystemRetryClock>();
    const auto samples = std::make_shared<const std::vector<float>>(16000, 0.01f);
    // Wires a new set of recognisers over the given backend and turns either outcome into one
    // string, so that success and failure can be compared the same way.
    const auto recognise = [&](brimvale::engine::residency::ModelBackend& models) {
        const auto services = brimvale::startup::wire_recognisers(models, retry_clock);
        const auto result = (*services.local.gigaam)(samples, SettingsSnapshot());
        return result ? result->text : result.error().display();
    };
    EXPECT_EQ(recognise(loaded), "при привет");
    EXPECT_EQ(recognise(other), "Model load error: No GigaAM model loaded");
    // A backend with no slot answers just like one whose slot is empty, so a caller sees the
    // ordinary load error and not a crash.
    EXPECT_EQ(recognise(without_gigaam), "Model load error: No GigaAM model loaded");
}

}  // namespace
