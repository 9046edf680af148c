// The Parakeet recogniser: log-mel features, token/word/sentence grouping,
// TDT and CTC decoding, model folders, loading and the transcription entry,
// with scripted fixture graphs run through ONNX Runtime.
#include "engine/parakeet/ctc_decoder.hpp"
#include "engine/parakeet/ctc_tokenizer.hpp"
#include "engine/parakeet/mel_features.hpp"
#include "engine/parakeet/model_folder.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/parakeet/parakeet_transcribe.hpp"
#include "engine/parakeet/tdt_decoder.hpp"
#include "engine/parakeet/timed_items.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/model_backend/onnx_backend.hpp"
#include "engine/inference/onnx_session.hpp"
#include "settings/settings_cache.hpp"
#include "startup/subsystem_wiring.hpp"

#include <gmock/gmock.h>

#include "../support/log_capture.hpp"
#include "../support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace brimvale::engine::parakeet;
using brimvale::log::Level;
using brimvale::testing::LogCapture;
namespace settings_cache = brimvale::settings_cache;
namespace onnx = brimvale::engine::inference::onnx;
using brimvale::SettingsSnapshot;
using Json = nlohmann::json;

const fs::path kFixtures = BRIMVALE_FIXTURE_DIR;

// Replaces whatever the file held, which lets a test rewrite one path case after case. Binary mode
// keeps "\r\n" as given, and the temporary stream is closed at the end of the statement, so a
// reader called next sees the whole content.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Only the bin count changes; the other fields keep their defaults. The frame counts, the 257-bin
// rows and the times expected below all rest on those defaults.
FeatureConfig config(std::uint32_t bins) {
    FeatureConfig c;
    c.mel_bins = bins;
    return c;
}

// ---------------------------------------------------------------- features

TEST(ParakeetFeatures, FrameCountsAndBothBinCounts) {
    // The expected count is n / 160 + 1 in whole numbers: 16000 gives 101, 159 gives 1 and 160
    // gives 2. The last two pin the step on both sides of one full hop.
    for (auto [n, frames] : {std::pair<std::size_t, std::size_t>{16000, 101}, {159, 1}, {160, 2}}) {
        auto f = compute_mel_features(std::vector<float>(n, 0.1f), config(kTdtMelBins));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frames, frames) << n;
        EXPECT_EQ(f->bins, 128u);
        auto c = compute_mel_features(std::vector<float>(n, 0.1f), config(kCtcMelBins));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->frames, frames);
        EXPECT_EQ(c->values.size(), frames * 80);
    }
}

TEST(ParakeetFeatures, ToneEnergyPeaksInTheBandsAroundBin32) {
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // At 16000 samples a second, a 1000 Hz tone repeats every 16 samples.
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
    }
    const FeatureConfig c = config(kTdtMelBins);
    const auto bank = slaney_filter_bank(c);
    // The bands whose filters cover bin 32 (1000 Hz).
    std::vector<std::size_t> covering;
    for (std::size_t b = 0; b < 128; ++b) {
        // The bank is stored band after band, 257 weights to a band, which is 512 / 2 + 1 for a
        // 512-point transform. Bin 32 then lies at 32 * 16000 / 512 = 1000 Hz, the tone's own
        // frequency.
        if (bank[b * 257 + 32] > 0.0f) covering.push_back(b);
    }
    ASSERT_FALSE(covering.empty());
    auto mel = log_mel_energies(tone, c);
    ASSERT_TRUE(mel);
    // A frame from the middle is filled with steady tone; the first and last ones reach the edges
    // of the signal.
    const std::size_t middle = mel->frames / 2;
    std::size_t best = 0;
    for (std::size_t b = 0; b < 128; ++b) {
        // These energies are laid out band by band, so the index is band * frames + frame. The
        // normalised features in the next test are the other way round, frame * bins + band;
        // mixing up the two would read the wrong cells without any error.
        if (mel->values[b * mel->frames + middle] > mel->values[best * mel->frames + middle]) best = b;
    }
    EXPECT_NE(std::find(covering.begin(), covering.end(), best), covering.end()) << "band " << best;
}

TEST(ParakeetFeatures, ColumnsAreNormalisedOverTime) {
    // The fixed seed gives the same samples on every run with the same standard library.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> samples(16000);
    for (float& s : samples) s = noise(rng);
    auto f = compute_mel_features(samples, config(kCtcMelBins));
    ASSERT_TRUE(f);
    for (std::size_t b = 0; b < f->bins; ++b) {
        double sum = 0, squares = 0;
        for (std::size_t s = 0; s < f->frames; ++s) sum += f->values[s * f->bins + b];
        const double mean = sum / f->frames;
        for (std::size_t s = 0; s < f->frames; ++s) squares += std::pow(f->values[s * f->bins + b] - mean, 2);
        // Divides by frames - 1, the sample deviation. With 101 frames, dividing by 101 instead
        // would shrink the result by about half a percent, enough to miss the lower bound of
        // 0.999.
        const double sd = std::sqrt(squares / (f->frames - 1));
        EXPECT_NEAR(mean, 0.0, 1e-4) << b;
        // The strict upper bound wants a deviation just short of 1, as comes from dividing by the
        // deviation plus a small constant. Dividing by the bare deviation would land on 1, give or
        // take rounding, and could fail here.
        EXPECT_LT(sd, 1.0) << b;
        EXPECT_GT(sd, 0.999) << b;
    }
}

// ----------------------------------------------------------------- timing

std::vector<TimedItem> pieces(std::initializer_list<const char*> texts) {
    // Lays the pieces end to end, 0.1 s each from zero, so the third one runs from 0.2 to 0.3. A
    // leading space in a text marks the start of a word, as the decoders' pieces do.
    std::vector<TimedItem> out;
    float t = 0.0f;
    for (const char* text : texts) {
        out.push_back({text, t, t + 0.1f});
        t += 0.1f;
    }
    return out;
}

std::vector<std::string> texts(const std::vector<TimedItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.text);
    return out;
}

TEST(ParakeetTiming, WordsSentencesAndJoins) {
    const auto tdt = pieces({" Hel", "lo", ",", " world", "."});
    // " Hel" opens a word and "lo", without a leading space, extends it. Punctuation becomes an
    // item of its own, which is why four items come out of five pieces.
    EXPECT_EQ(texts(group_tokens_into_words(tdt)), (std::vector<std::string>{"Hello", ",", "world", "."}));
    const auto sentences = group_timed_items(tdt, kSentenceTimestamps);
    ASSERT_EQ(sentences.size(), 1u);
    EXPECT_EQ(sentences[0].text, "Hello, world.");
    EXPECT_FLOAT_EQ(sentences[0].start, 0.0f);
    EXPECT_FLOAT_EQ(sentences[0].end, 0.5f);
    // This join sets punctuation against the word before it. join_plain, used for the CTC pieces
    // below, puts a space between all items, so words give "Hello , world ." while a single
    // sentence item comes through unchanged.
    EXPECT_EQ(join_word_texts(group_timed_items(tdt, kWordTimestamps)), "Hello, world.");

    const auto ctc = pieces({" Hello", ",", " world", "."});
    EXPECT_EQ(join_plain(group_timed_items(ctc, kWordTimestamps)), "Hello , world .");
    EXPECT_EQ(join_plain(group_timed_items(ctc, kSentenceTimestamps)), "Hello, world.");

    struct Case {
        std::vector<TimedItem> in;
        std::vector<std::string> words;
    };
    // Apostrophes and hyphens glue their neighbours together, even when the hyphen's piece starts
    // with a space. A word equal to the one just before it, ignoring case, is dropped, but "the
    // cat the" keeps both. A piece of white space ends the word, so "c" starts a new one without a
    // leading space.
    const Case cases[] = {
        {pieces({" don", "'t"}), {"don't"}},
        {pieces({" well", "-", "known"}), {"well-known"}},
        {pieces({" well", " -known"}), {"well-known"}},
        {pieces({" the", " The"}), {"the"}},
        {pieces({" the", " cat", " the"}), {"the", "cat", "the"}},
        {pieces({" a", "b", "  ", "c"}), {"ab", "c"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(texts(group_tokens_into_words(c.in)), c.words);

    // The sentence closes after the item that holds a full stop, here "3.5", and "dollars" is left
    // as an item of its own.
    const auto money = group_timed_items(pieces({" It", " costs", " 3.5", " dollars"}), kSentenceTimestamps);
    EXPECT_EQ(texts(money), (std::vector<std::string>{"It costs 3.5", "dollars"}));
    // A white-space piece ends the word at the end of the piece before it.
    const auto words = group_tokens_into_words(pieces({" ab", " ", "cd"}));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_FLOAT_EQ(words[0].end, 0.1f);
}

// ------------------------------------------------------------ TDT decoding

// A joint whose prediction is a fixed script per frame: {token, duration}.
JointStep scripted_joint(std::vector<std::pair<std::size_t, std::size_t>> frames, std::size_t vocab,
                         std::size_t& runs) {
    JointStep step;
    step.predict = [frames, vocab, &runs](std::size_t t, std::size_t) -> tl::expected<std::vector<float>, RecognizerError> {
        ++runs;
        std::vector<float> logits(vocab + 8, 0.0f);
        logits[frames[t].first] = 1.0f;
        logits[vocab + frames[t].second] = 1.0f;
        return logits;
    };
    // The script depends on the frame alone, so accepting a token has no decoder state to move
    // forward.
    step.accept = []() -> tl::expected<void, RecognizerError> { return {}; };
    return step;
}

TEST(TdtDecoding, DurationsBlanksAndTheTenSymbolLimit) {
    // The blank is the last index of the vocabulary, 5 here.
    const std::size_t V = 6, B = V - 1;
    std::size_t runs = 0;
    // Token 1 at frame 0 lasts 5 frames, so decoding goes on at frame 5, then 6, and stops at 7.
    // The blanks in between would add runs if they were visited.
    auto e = tdt_greedy_decode(7, V, scripted_joint({{1, 5}, {B, 0}, {B, 0}, {B, 0}, {B, 0}, {2, 1}, {3, 1}}, V, runs));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (std::vector<TdtEmission>{{1, 0}, {2, 5}, {3, 6}}));
    EXPECT_EQ(runs, 3u);  // the duration skipped frames 1 to 4

    runs = 0;
    // A blank's duration counts as well: the 3 on frame 0 passes over the whole input, and the
    // tokens scripted for frames 1 and 2 are not reached.
    e = tdt_greedy_decode(3, V, scripted_joint({{B, 3}, {1, 0}, {1, 0}}, V, runs));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(runs, 1u);

    runs = 0;
    // Duration 0 keeps the decoder on frame 0, where the script would yield token 1 without end;
    // the limit of ten symbols forces it on. The blank at frame 1 also has duration 0 and must
    // still advance by one frame, or the loop would not finish.
    e = tdt_greedy_decode(2, V, scripted_joint({{1, 0}, {B, 0}}, V, runs));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size(), 10u);
    for (const auto& em : *e) EXPECT_EQ(em.frame, 0u);
    EXPECT_EQ(runs, 11u);  // ten at frame 0, then the blank at frame 1

    // With no frames the joint must not be run, since the empty script has nothing to index; the
    // answer is a success with no emissions.
    EXPECT_TRUE(tdt_greedy_decode(0, V, scripted_joint({}, V, runs))->empty());
}

TEST(TdtDecoding, TimesAndTokenTexts) {
    const std::vector<std::string> vocab{"\u2581room", "12", "\u2581a", "x", "<blk>", "<unk>", "\u258112", "<blank>"};
    const FeatureConfig c = config(kTdtMelBins);
    // An emission frame lasts 0.08 s, so frames 5 and 6 start at 0.4 and 0.48. A piece ends where
    // the next begins, and the last, having no successor, gets 0.01 s: 0.48 + 0.01 = 0.49.
    auto items = tdt_timed_pieces({{0, 0}, {1, 5}, {3, 6}}, vocab, c);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_FLOAT_EQ(items[0].start, 0.0f);
    EXPECT_FLOAT_EQ(items[0].end, 0.4f);
    EXPECT_FLOAT_EQ(items[1].start, 0.4f);
    EXPECT_FLOAT_EQ(items[1].end, 0.48f);
    EXPECT_FLOAT_EQ(items[2].start, 0.48f);
    EXPECT_FLOAT_EQ(items[2].end, 0.49f);
    EXPECT_EQ(items[0].text, " room");
    EXPECT_EQ(items[1].text, " 12");  // digits after a word

    // The bare "12" gains a space after a piece that opened with the word marker, such as the one
    // for " a", but stays attached after the unmarked "x". The entry that already has the marker
    // does not get a second space.
    EXPECT_EQ(texts(tdt_timed_pieces({{2, 0}, {1, 1}}, vocab, c)), (std::vector<std::string>{" a", " 12"}));
    EXPECT_EQ(texts(tdt_timed_pieces({{3, 0}, {1, 1}}, vocab, c)), (std::vector<std::string>{"x", "12"}));
    EXPECT_EQ(texts(tdt_timed_pieces({{0, 0}, {6, 1}}, vocab, c)), (std::vector<std::string>{" room", " 12"}));
    // Bracketed entries dropped except <unk>; ids past the vocabulary skipped.
    EXPECT_EQ(texts(tdt_timed_pieces({{4, 0}, {5, 1}, {7, 2}, {99, 3}}, vocab, c)), (std::vector<std::string>{"<unk>"}));
}

// ------------------------------------------------------------ CTC decoding

std::vector<float> rows(const std::vector<std::uint32_t>& best, std::size_t vocab) {
    // One row of scores per step, row after row, with a single 1 at the wanted id. An id must be
    // below the vocabulary size, or the write would land in the next row or past the end.
    std::vector<float> logits(best.size() * vocab, 0.0f);
    for (std::size_t s = 0; s < best.size(); ++s) logits[s * vocab + best[s]] = 1.0f;
    return logits;
}

TEST(CtcDecoding, CollapseRepeatsBlanksAndEnds) {
    // Wide enough for the blank's id to have a place in the row, since the helper writes a score
    // at that index.
    const std::size_t V = 1025;
    const std::uint32_t A = 7, Bt = 9, blank = kCtcBlankId;
    // A blank between two equal tokens keeps them apart as two items. The run cut off by a blank
    // keeps its end at its start, {A, 0, 0}, while a run that meets another token or the end of
    // the input ends at that step, as in {A, 3, 4}.
    EXPECT_EQ(ctc_collapse(rows({A, A, blank, A}, V), 4, V, blank),
              (std::vector<CtcItem>{{A, 0, 0}, {A, 3, 4}}));
    EXPECT_EQ(ctc_collapse(rows({A, A, A}, V), 3, V, blank), (std::vector<CtcItem>{{A, 0, 3}}));
    EXPECT_EQ(ctc_collapse(rows({A, Bt}, V), 2, V, blank), (std::vector<CtcItem>{{A, 0, 1}, {Bt, 1, 2}}));
    EXPECT_EQ(ctc_collapse(rows({A, blank, Bt}, V), 3, V, blank), (std::vector<CtcItem>{{A, 0, 0}, {Bt, 2, 3}}));
    EXPECT_TRUE(ctc_collapse(rows({blank, blank}, V), 2, V, blank).empty());
    // Ties go to the later index.
    std::vector<float> tie(V, 0.0f);
    // std::max_element would return 3, the first of two equal scores, so it could not stand in for
    // the search used here.
    tie[3] = tie[5] = 1.0f;
    EXPECT_EQ(ctc_collapse(tie, 1, V, blank), (std::vector<CtcItem>{{5, 0, 1}}));
}

TEST(CtcDecoding, TokenizerPiecesByPrefixDecoding) {
    auto tokenizer = parse_ctc_tokenizer(R"({
        "added_tokens": [{"id": 4, "content": "<pad>", "special": true}],
        "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\p{L}+"}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
        "model": {"vocab": {"\u2581Hello": 0, ",": 1, "\u2581world": 2, ".": 3}}})");
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    // Id 4 is a special added token and leaves no text. The marker on the first piece gives no
    // leading space, while the one before "world" does.
    const std::uint32_t ids[] = {0, 4, 1, 2, 3};
    EXPECT_EQ(*decode_ids(*tokenizer, ids), "Hello, world.");
    // An unknown id fails the whole decoding, unlike the TDT pieces above, where ids past the
    // vocabulary are skipped.
    const std::uint32_t bad[] = {9};
    EXPECT_FALSE(decode_ids(*tokenizer, bad));

    // A piece's text is what its id adds to the text decoded so far, hence "Hello" without a space
    // but " world" with one. Steps count 0.01 s here, so step 12 starts at 0.12 s.
    const std::vector<CtcItem> items{{0, 0, 3}, {1, 3, 4}, {2, 12, 20}, {3, 20, 21}};
    auto timed = ctc_timed_pieces(items, *tokenizer, config(kCtcMelBins));
    ASSERT_TRUE(timed);
    EXPECT_EQ(texts(*timed), (std::vector<std::string>{"Hello", ",", " world", "."}));
    EXPECT_FLOAT_EQ((*timed)[2].start, 0.12f);
    EXPECT_EQ(join_plain(group_timed_items(*timed, kWordTimestamps)), "Hello , world .");
    EXPECT_EQ(join_plain(group_timed_items(*timed, kSentenceTimestamps)), "Hello, world.");

    // The pattern has an unclosed group and class. It must be refused while the tokenizer is
    // parsed, before any ids are decoded.
    auto broken = parse_ctc_tokenizer(R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(["}},
                                          "model": {"vocab": {"a": 0}}})");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("invalid pre-tokenizer pattern"), std::string::npos);
}

// ----------------------------------------------------------- model folders

TEST(ParakeetFolders, VocabularyLines) {
    const fs::path dir = brimvale::testing::make_temp_dir("pk-vocab");
    // Three forms in one file: a carriage return is stripped, a plus sign before the id is
    // accepted, and a line without a space is passed over. The size is the highest id plus one, 7
    // + 1 = 8, and ids that no line names, such as 6, hold empty texts.
    write_file(dir / "vocab.txt", "five 5\r\nseven +7\nnospace\n");
    auto v = read_vocab_file(dir / "vocab.txt");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 8u);
    EXPECT_EQ((*v)[5], "five");
    EXPECT_EQ((*v)[7], "seven");
    EXPECT_EQ((*v)[6], "");
    // A negative id, a surplus field, a missing id and one beyond 32 bits. Unlike a line without a
    // space, these fail the whole file.
    for (const char* bad : {"x -1\n", "x 1 2\n", "x \n", "x 99999999999\n"}) {
        write_file(dir / "vocab.txt", bad);
        auto r = read_vocab_file(dir / "vocab.txt");
        ASSERT_FALSE(r) << bad;
        // rfind with position 0 can match only at the start, so this checks the message's prefix.
        EXPECT_EQ(format_recognizer_error(r.error()).rfind("Config error: Invalid token ID in vocab: ", 0), 0u) << bad;
    }
}

TEST(ParakeetFolders, FileOrdersAndTheInt8Choice) {
    const fs::path dir = brimvale::testing::make_temp_dir("pk-files");
    // An int8 load of a folder holding only the full-precision pair finds
    // nothing rather than loading the other model.
    const fs::path full = brimvale::testing::make_temp_dir("pk-full");
    write_file(full / "encoder-model.onnx", "x");
    write_file(full / "decoder_joint-model.onnx", "x");
    EXPECT_EQ(format_recognizer_error(tdt_encoder_file(full, Precision::Int8).error()),
              "Config error: No encoder model found in " + full.string());
    EXPECT_EQ(format_recognizer_error(tdt_decoder_file(full, Precision::Int8).error()),
              "Config error: No decoder_joint model found in " + full.string());

    // Only the int8 pair exists at this point, so a full-precision request falls back to it. The
    // next two checks must run before the full-precision files are written, because those then
    // take precedence.
    write_file(dir / "encoder-model.int8.onnx", "x");
    write_file(dir / "decoder_joint-model.int8.onnx", "x");
    EXPECT_EQ(*tdt_encoder_file(dir, Precision::Full), dir / "encoder-model.int8.onnx");
    EXPECT_EQ(*tdt_decoder_file(dir, Precision::Full), dir / "decoder_joint-model.int8.onnx");
    write_file(dir / "encoder-model.onnx", "x");
    write_file(dir / "decoder_joint-model.onnx", "x");
    EXPECT_EQ(*tdt_encoder_file(dir, Precision::Full), dir / "encoder-model.onnx");
    EXPECT_EQ(*tdt_decoder_file(dir, Precision::Full), dir / "decoder_joint-model.onnx");
    // The int8 model id loads the int8 pair even beside the full-precision one.
    EXPECT_EQ(parakeet_precision("parakeet-large-int8"), Precision::Int8);
    EXPECT_EQ(parakeet_precision("parakeet-large"), Precision::Full);
    EXPECT_EQ(*tdt_encoder_file(dir, Precision::Int8), dir / "encoder-model.int8.onnx");
    EXPECT_EQ(*tdt_decoder_file(dir, Precision::Int8), dir / "decoder_joint-model.int8.onnx");

    const fs::path scan = brimvale::testing::make_temp_dir("pk-scan");
    // The name is not one of the usual ones, yet the encoder is found by looking through the
    // folder. The decoder search must not settle for this file and reports its own error instead.
    write_file(scan / "encoder_v3.onnx", "x");
    EXPECT_EQ(*tdt_encoder_file(scan, Precision::Full), scan / "encoder_v3.onnx");
    EXPECT_EQ(format_recognizer_error(tdt_decoder_file(scan, Precision::Full).error()),
              "Config error: No decoder_joint model found in " + scan.string());
}

// The settings cache is shared by the whole process, so it is reset before and after each test;
// otherwise overrides from one test would decide languages or model paths in another.
class ParakeetModelTest : public ::testing::Test {
protected:
    void SetUp() override { settings_cache::reset_for_testing(); }
    void TearDown() override { settings_cache::reset_for_testing(); }
    // Stands in for the GPU choice with an empty selection, which keeps the loads independent of
    // the machine's hardware.
    static brimvale::engine::inference::GpuSelection no_gpu(const std::string&) { return {}; }

    // The slot this test loads into and recognises from, empty at the start.
    ParakeetSlot slot_;
};

TEST_F(ParakeetModelTest, ScriptedTdtGraphGivesItsSentence) {
    ExecutionConfig execution;
    auto model = load_tdt_model(kFixtures / "parakeet-tdt", execution);
    ASSERT_TRUE(model) << format_recognizer_error(model.error());
    EXPECT_EQ(model->vocab_size, 5u);
    auto out = transcribe_tdt(*model, std::vector<float>(16000, 0.01f), kSentenceTimestamps);
    ASSERT_TRUE(out) << format_recognizer_error(out.error());
    EXPECT_EQ(out->text, "Hello, world.");
    ASSERT_EQ(out->items.size(), 1u);
    EXPECT_FLOAT_EQ(out->items[0].start, 0.0f);
    // The fourth emission sits on frame 3: 3 * 0.08 = 0.24.
    EXPECT_FLOAT_EQ(out->items[0].end, 0.25f);  // fourth emission at 0.24 s + 0.01
    auto words = transcribe_tdt(*model, std::vector<float>(16000, 0.01f), kWordTimestamps);
    ASSERT_TRUE(words);
    EXPECT_EQ(words->text, "Hello, world.");
    EXPECT_EQ(words->items.size(), 4u);
}

TEST_F(ParakeetModelTest, EmptyOrShortVocabularyIsAnInvalidModel) {
    // The fixture's vocabulary: four tokens and the blank.
    const struct {
        const char* what;
        const char* vocab;
        const char* reason;
    } cases[] = {
        {"empty", "", "holds 0 entries; a vocabulary needs at least 2 (its tokens and the blank)"},
        {"only lines without an id", "hello\nworld\n", "holds 0 entries; a vocabulary needs at least 2"},
        {"the blank alone", "<blk> 0\n", "holds 1 entries; a vocabulary needs at least 2"},
        {"shorter than the decoder's scores", "a 0\nb 1\n<blk> 2\n",
         "holds 3 entries, which does not match the decoder's 13 scores"},
        {"longer than the decoder's scores", "x 20\n", "holds 21 entries, which does not match the decoder's 13 scores"},
    };
    // The two graphs are copied unchanged from the working fixture, so the vocabulary is the only
    // thing wrong. The decoder's 13 scores are 5 vocabulary entries plus 8 durations. "x 20"
    // counts as 21 entries because the size follows the highest id, not the number of lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = brimvale::testing::make_temp_dir("pk-short-vocab");
        for (const char* file : {"encoder-model.onnx", "decoder_joint-model.onnx"}) {
            fs::copy_file(kFixtures / "parakeet-tdt" / file, dir / file);
        }
        write_file(dir / "vocab.txt", c.vocab);
        ExecutionConfig execution;
        auto model = load_tdt_model(dir, execution);
        ASSERT_FALSE(model);
        EXPECT_THAT(format_recognizer_error(model.error()),
                    ::testing::StartsWith("Config error: Invalid model: vocab.txt in " + dir.string() + " "));
        EXPECT_THAT(format_recognizer_error(model.error()), ::testing::HasSubstr(c.reason));
    }
}

TEST_F(ParakeetModelTest, ScriptedCtcGraphGivesItsText) {
    ExecutionConfig execution;
    auto model = load_ctc_model(kFixtures / "parakeet-ctc", execution);
    ASSERT_TRUE(model) << format_recognizer_error(model.error());
    auto out = transcribe_ctc(*model, std::vector<float>(16000, 0.01f), kSentenceTimestamps);
    ASSERT_TRUE(out) << format_recognizer_error(out.error());
    // Steps A, A, blank, A, B: A twice, the repeated word dropped by the grouping.
    EXPECT_EQ(out->text, "A B");
}

// The steps build on one another: a good load fills the slot, two failed loads must leave it
// alone, and the transcriptions at the end run on that first model. Changing the order would take
// away what the later checks rely on.
TEST_F(ParakeetModelTest, LoaderFallsBackFromDirectMlAndTheEntryAnswersSentences) {
    const fs::path dir = kFixtures / "parakeet-tdt";
    {
        LogCapture logs;
        // The runtime here has no DirectML: every accelerator loads on the CPU
        // in one attempt, and nothing speaks of DirectML.
        ASSERT_FALSE(onnx::directml_available());
        ASSERT_TRUE(load_parakeet_model(slot_, dir, "other", "directml", SettingsSnapshot(), no_gpu));
        // Loads into a slot that is already filled, so this model replaces "other"; the success
        // line counted below carries the new name and therefore appears once.
        ASSERT_TRUE(load_parakeet_model(slot_, dir, "parakeet-tdt-test", "AUTO", SettingsSnapshot(), no_gpu));
        EXPECT_TRUE(logs.containing("load attempt").empty());
        EXPECT_EQ(logs.count(Level::Info, "Parakeet model loaded successfully: parakeet-tdt-test (Tdt)"), 1u);
        EXPECT_FALSE(slot_.model()->on_gpu);
    }
    // A failed load (a decoder that is a FIFO, never opened and waited on)
    // leaves the loaded model, and says which file is wrong.
    const fs::path broken = brimvale::testing::make_temp_dir("pk-fifo");
    for (const char* name : {"encoder-model.onnx", "vocab.txt"}) fs::copy_file(dir / name, broken / name);
    // Opening a FIFO for reading waits until a writer appears, and none ever does here. The loader
    // has to check the file type first, or the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((broken / "decoder_joint-model.onnx").c_str(), 0600), 0);
    settings_cache::apply_setting_overrides({{"language", "en"}});
    auto failed = load_parakeet_model(slot_, broken, "other", "auto", SettingsSnapshot(), no_gpu);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "The model file is damaged or incomplete. Delete it and download it again. (details: Cpu: ONNX Runtime "
              "error: File at `" + (broken / "decoder_joint-model.onnx").string() + "` is not a regular file)");
    EXPECT_EQ(slot_.model()->model_name, "parakeet-tdt-test");
    EXPECT_EQ(error_code_name(failed.error().code()), "storage");
    // A damaged vocabulary is a damaged model file too, whatever else is fine.
    const fs::path bad_vocab = brimvale::testing::make_temp_dir("pk-bad-vocab");
    for (const char* name : {"encoder-model.onnx", "decoder_joint-model.onnx"}) fs::copy_file(dir / name, bad_vocab / name);
    // The first line is good and the second id does not fit in 32 bits, so one bad line is enough
    // to refuse the model.
    write_file(bad_vocab / "vocab.txt", "a 0\nb 99999999999\n");
    auto damaged = load_parakeet_model(slot_, bad_vocab, "other", "auto", SettingsSnapshot(), no_gpu);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message().starts_with(
        "The model file is damaged or incomplete. Delete it and download it again. (details: Cpu: Config error: "
        "Invalid token ID in vocab: "))
        << damaged.error().message();
    EXPECT_EQ(error_code_name(damaged.error().code()), "storage");
    EXPECT_EQ(slot_.model()->model_name, "parakeet-tdt-test");

    // "Auto" names no language, whatever its case, so the result takes the value of "language",
    // here "en".
    settings_cache::apply_setting_overrides({{"transcribe_language", "Auto"}, {"language", "en"}});
    auto result = transcribe_parakeet(slot_, std::make_shared<const std::vector<float>>(16000, 0.01f),
                                      SettingsSnapshot::current());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "Hello, world.");
    EXPECT_EQ(result->language, "en");
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0]["text"], "Hello, world.");
    // A dictation's own settings name the language, whatever the settings say now.
    const auto own = [this](Json values) {
        auto recognised = transcribe_parakeet(slot_, std::make_shared<const std::vector<float>>(16000, 0.01f),
                                              SettingsSnapshot(std::move(values)));
        return recognised ? recognised->language : recognised.error().display();
    };
    EXPECT_EQ(own(Json{{"transcribe_language", "de"}}), "de");
    EXPECT_EQ(own(Json{{"transcribe_language", "auto"}, {"language", "fr"}}), "fr");
    // With neither setting present, the language falls back to "ru".
    EXPECT_EQ(own(Json::object()), "ru");

    // No samples is not an error: the answer is a success with empty text and no segments.
    auto empty = transcribe_parakeet(slot_, std::make_shared<const std::vector<float>>(), SettingsSnapshot::current());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_TRUE(empty->segments.empty());

    const auto model = slot_.model();
    // Holds the recogniser until the end of the test, as a running transcription would. The next
    // call is made on this same thread, so it must give up at once with the busy error; waiting
    // for the hold would block forever.
    const auto running = model->recognizer->inference.try_hold();
    ASSERT_TRUE(running);
    auto busy = transcribe_parakeet(slot_, std::make_shared<const std::vector<float>>(16000, 0.0f),
                                    SettingsSnapshot::current());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(),
              "Parakeet engine is busy — a previous transcription is still running. Please retry in a moment.");
}

TEST_F(ParakeetModelTest, KindRuleAndNoModel) {
    const SettingsSnapshot no_settings;
    // Without a custom path the model id decides alone: "parakeet-small" and an id containing
    // "ctc" give CTC, and "parakeet-large" gives TDT. The folder "/x" is not looked into.
    EXPECT_EQ(parakeet_kind("/x", "parakeet-small", no_settings), ParakeetKind::Ctc);
    EXPECT_EQ(parakeet_kind("/x", "my-ctc-model", no_settings), ParakeetKind::Ctc);
    EXPECT_EQ(parakeet_kind("/x", "parakeet-large", no_settings), ParakeetKind::Tdt);
    const auto custom = [](const fs::path& dir) { return SettingsSnapshot(Json{{"custom_model_path", dir.string()}}); };
    // When the settings name this very folder as the custom model, its files outweigh the id. The
    // ids are chosen to point to the opposite kind, so a rule that went by name would fail both
    // checks.
    EXPECT_EQ(parakeet_kind(kFixtures / "parakeet-ctc", "parakeet-large", custom(kFixtures / "parakeet-ctc")),
              ParakeetKind::Ctc);
    EXPECT_EQ(parakeet_kind(kFixtures / "parakeet-tdt", "parakeet-small", custom(kFixtures / "parakeet-tdt")),
              ParakeetKind::Tdt);
    // The custom model path counts only as the settings handed name it.
    settings_cache::apply_setting_overrides({{"custom_model_path", (kFixtures / "parakeet-tdt").string()}});
    EXPECT_EQ(parakeet_kind(kFixtures / "parakeet-tdt", "parakeet-small", no_settings), ParakeetKind::Ctc);

    // Nothing was loaded into this test's slot, so the call reports that rather than returning
    // empty text.
    auto none = transcribe_parakeet(slot_, std::make_shared<const std::vector<float>>(16000, 0.0f),
                                    SettingsSnapshot::current());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Model load error: No Parakeet model loaded");
}

// Each ONNX backend owns its Parakeet slot: the dictation's Parakeet
// recogniser, as the start-up wiring builds it over a backend, recognises
// with the model loaded on that backend and finds none on another.
TEST_F(ParakeetModelTest, TheWiredRecogniserReadsTheModelOfItsOwnBackend) {
    using brimvale::engine::inference::EngineKind;
    brimvale::engine::model_backend::OnnxModelBackend loaded;
    brimvale::engine::model_backend::OnnxModelBackend other;
    // The plain base backend covers the case where the wiring finds no slot to read from; the
    // recogniser must still answer with the ordinary "no model" error.
    brimvale::engine::residency::ModelBackend without_parakeet;  // no Parakeet slot at all
    ASSERT_TRUE(loaded.load_parakeet_model(kFixtures / "parakeet-tdt", "cpu", "parakeet-tdt-test", SettingsSnapshot()));
    EXPECT_EQ(loaded.loaded_model(EngineKind::Parakeet)->id, "parakeet-tdt-test");
    EXPECT_FALSE(other.loaded_model(EngineKind::Parakeet));

    const auto retry_clock = std::make_shared<brimvale::engine::http::SystemRetryClock>();
    const auto samples = std::make_shared<const std::vector<float>>(16000, 0.01f);
    // Wires a fresh set of recognisers over the given backend and runs the Parakeet one. Text and
    // error both come back as a string, so one comparison covers either outcome.
    const auto recognise = [&](brimvale::engine::residency::ModelBackend& models) {
        const auto services = brimvale::startup::wire_recognisers(models, retry_clock);
        const auto result = (*services.local.parakeet)(samples, SettingsSnapshot());
        return result ? result->text : result.error().display();
    };
    EXPECT_EQ(recognise(loaded), "Hello, world.");
    EXPECT_EQ(recognise(other), "Model load error: No Parakeet model loaded");
    EXPECT_EQ(recognise(without_parakeet), "Model load error: No Parakeet model loaded");
}

}  // namespace
