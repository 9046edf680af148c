// The diagnostics services the headless modes use: raw PCM and WAV decoding,
// percentiles and the embedded benchmark clip; and the word agreement of
// successive hypotheses.

#include "engine/diagnostics/bench_sample_wav.hpp"
#include "engine/diagnostics/percentile.hpp"
#include "engine/diagnostics/sample_audio.hpp"
#include "engine/transcription/word_prefix.hpp"
#include "fake_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace brimvale::engine::diagnostics {
namespace {

using testing::wav_pcm16;

// Each sample goes through uint16_t first, so the shift works on the plain bit pattern. -32768
// becomes 0x8000 and is stored as 00 80, low byte first as WAV data needs it.
std::vector<std::uint8_t> le_bytes(const std::vector<std::int16_t>& v) {
    std::vector<std::uint8_t> out;
    for (auto s : v) {
        out.push_back(std::uint8_t(std::uint16_t(s) & 0xFF));
        out.push_back(std::uint8_t(std::uint16_t(s) >> 8));
    }
    return out;
}

// A WAV file with an arbitrary fmt chunk and data bytes, chunks in order.
std::vector<std::uint8_t> wav_raw(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                  const std::vector<std::uint8_t>& data,
                                  const std::vector<std::uint8_t>& extra_chunk = {}) {
    // The RIFF size field stays zero. The decoding cases below pass files built here and expect
    // success, so the loader must not depend on that field.
    std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Appends the low n bytes of v, least significant first: put(16, 4) gives 10 00 00 00, put(1,
    // 2) gives 01 00.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    // Goes in verbatim between the WAVE tag and the fmt chunk, so the caller supplies the id, the
    // size and any pad byte.
    out.insert(out.end(), extra_chunk.begin(), extra_chunk.end());
    out.insert(out.end(), {'f', 'm', 't', ' '});
    put(16, 4);
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    // Multiplying before dividing keeps sizes under one byte from vanishing: 16000 * 1 * 4 / 8 is
    // 8000, while 4 / 8 on its own would be 0.
    put(rate * channels * bits / 8, 4);
    // Integer division, so odd layouts give odd values: 12-bit mono yields 1 and 4-bit mono yields
    // 0. The refusal cases expect the tag or bit depth to be named for these, not the block align.
    put(channels * bits / 8, 2);
    put(bits, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    // The size is the exact byte count. Data of odd length gets no pad byte, which is acceptable
    // here because no chunk follows it.
    put(std::uint32_t(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The second argument is the frame size in bytes. The first two bytes of a frame are read as one
// sample and divided by 32768, and the rest of the frame is skipped.
TEST(Pcm16FirstChannel, TakesTheFirstChannelOfEachCompleteFrame) {
    // Chosen to hit the ends of the scale: 16384 gives 0.5, -32768 gives exactly -1, and 32767
    // stays just below 1. The small values 1, 2 and 3 sit in the right channel when the bytes are
    // read as stereo.
    const auto bytes = le_bytes({16384, 1, -32768, 2, 32767, 3});
    EXPECT_EQ(pcm16_first_channel_to_f32(bytes, 2),
              (std::vector<float>{0.5f, 1 / 32768.0f, -1.0f, 2 / 32768.0f, 32767 / 32768.0f, 3 / 32768.0f}));
    // Stereo frames of 4 bytes: the left samples only.
    EXPECT_EQ(pcm16_first_channel_to_f32(bytes, 4), (std::vector<float>{0.5f, -1.0f, 32767 / 32768.0f}));
    // An incomplete last frame (one odd byte, or half a stereo frame) is ignored.
    auto odd = bytes;
    // 13 bytes in frames of 2 are still 6 frames.
    odd.push_back(0x7F);
    EXPECT_EQ(pcm16_first_channel_to_f32(odd, 2).size(), 6u);
    // 10 bytes in frames of 4 are two frames with 2 bytes left over, which are dropped although
    // they hold a full left sample.
    EXPECT_EQ(pcm16_first_channel_to_f32(std::span(bytes).first(10), 4).size(), 2u);
    EXPECT_TRUE(pcm16_first_channel_to_f32({}, 2).empty());
    // A frame of 1 or 0 bytes cannot hold a 16-bit sample. The result must be empty, and the zero
    // case must not end in a division by zero.
    EXPECT_TRUE(pcm16_first_channel_to_f32(bytes, 1).empty());
    EXPECT_TRUE(pcm16_first_channel_to_f32(bytes, 0).empty());
}

// Runs one small file per sample layout through the loader and compares the floats exactly. That
// works because the expected values are sums of powers of two, which float holds without rounding.
TEST(LoadSampleWav, DecodesEveryIntegerAndFloatLayout) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wav;
        std::vector<float> expected;
    };
    float f_half = 0.25f, f_neg = -0.75f;
    // The floats are copied in the byte order of the host, which matches the little-endian WAV
    // layout on little-endian machines.
    std::vector<std::uint8_t> floats(8);
    std::memcpy(floats.data(), &f_half, 4);
    std::memcpy(floats.data() + 4, &f_neg, 4);
    // WAVE_FORMAT_EXTENSIBLE: fmt chunk of 40 bytes, PCM sub-format.
    std::vector<std::uint8_t> extensible = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0,
                                            0xFE, 0xFF, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0, 2, 0, 16, 0, 22, 0, 16, 0};
    // Four bytes of channel mask, then the first two bytes of the sub-format GUID, which hold the
    // PCM tag 1. With the 20 bytes above and the 14 below, the fmt payload comes to the declared
    // 40.
    extensible.insert(extensible.end(), {0, 0, 0, 0, 1, 0});
    extensible.insert(extensible.end(), 14, 0);  // rest of the GUID
    // One sample, 0x4000 = 16384, so 0.5.
    extensible.insert(extensible.end(), {'d', 'a', 't', 'a', 2, 0, 0, 0, 0x00, 0x40});
    // 8-bit data is centred on 128: 192 gives 64 / 128 = 0.5 and 0 gives -1. In the 24-bit row 00
    // 00 40 is 0x400000 of 0x800000, also 0.5. The LIST chunk declares 3 bytes but occupies 4; a
    // reader that skipped just 3 would land on the pad byte and miss the fmt tag.
    const std::vector<Case> cases = {
        {"16-bit mono", wav_pcm16({16384, -16384}, 16000, 1), {0.5f, -0.5f}},
        {"16-bit stereo averaged", wav_pcm16({16384, 0, -32768, -32768}, 16000, 2), {0.25f, -1.0f}},
        {"8-bit unsigned", wav_raw(1, 1, 16000, 8, {128, 192, 0}), {0.0f, 0.5f, -1.0f}},
        {"24-bit", wav_raw(1, 1, 16000, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}), {0.5f, -0.5f}},
        {"32-bit integer", wav_raw(1, 1, 16000, 32, {0, 0, 0, 0x40, 0, 0, 0, 0x80}), {0.5f, -1.0f}},
        {"32-bit float", wav_raw(3, 1, 16000, 32, floats), {0.25f, -0.75f}},
        {"extensible PCM", extensible, {0.5f}},
        {"chunk before fmt, odd size padded",
         wav_raw(1, 1, 16000, 16, le_bytes({8192}), {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0}),
         {0.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = load_sample_wav(c.wav);
        // Stops here on failure, since the lines below dereference the result.
        ASSERT_TRUE(audio) << audio.error().display();
        EXPECT_EQ(audio->samples, c.expected);
        EXPECT_FLOAT_EQ(audio->duration_sec, float(c.expected.size()) / 16000.0f);
    }
}

TEST(LoadSampleWav, ResamplesOtherRatesLinearly) {
    // 8 kHz doubles: the samples in between are the midpoints; the last one
    // has no right neighbour and repeats.
    const auto up = load_sample_wav(wav_pcm16({0, 16384, -16384}, 8000, 1));
    ASSERT_TRUE(up);
    // Output i reads input position i / 2: output 1 is (0 + 0.5) / 2 = 0.25, output 3 is (0.5 -
    // 0.5) / 2 = 0, and output 5 at position 2.5 repeats -0.5.
    EXPECT_EQ(up->samples, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.5f}));
    // 48 kHz keeps every third sample; one second stays one second.
    std::vector<std::int16_t> ramp(48000);
    // Nonzero at multiples of 3 and zero elsewhere. Output i must read input 3 * i, so a drift in
    // position would mix in zeros and break the constant value checked below.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::int16_t(i % 3 == 0 ? 3276 : 0);
    const auto down = load_sample_wav(wav_pcm16(ramp, 48000, 1));
    ASSERT_TRUE(down);
    ASSERT_EQ(down->samples.size(), 16000u);
    EXPECT_FLOAT_EQ(down->duration_sec, 1.0f);
    for (float s : down->samples) ASSERT_FLOAT_EQ(s, 3276 / 32768.0f);
}

TEST(LoadSampleWav, StereoAtAnotherRateIsAveragedThenResampledInDoublePrecision) {
    // 7 stereo frames at 48 kHz: 7 * (16000 / 48000) = 2.33 -> 2 output samples.
    std::vector<std::int16_t> frames;
    // Left is i * 1000 and right i * 3000, so the average is i * 2000. A loader that took one
    // channel would give 3000 or 9000 for frame 3 instead of 6000.
    for (int i = 0; i < 7; ++i) {
        frames.push_back(std::int16_t(i * 1000));
        frames.push_back(std::int16_t(i * 3000));
    }
    const auto audio = load_sample_wav(wav_pcm16(frames, 48000, 2));
    ASSERT_TRUE(audio);
    // Output i reads input i * 3: the averages of frames 0 and 3.
    EXPECT_EQ(audio->samples, (std::vector<float>{0.0f, (3000.0f / 32768.0f + 9000.0f / 32768.0f) / 2.0f}));
    EXPECT_FLOAT_EQ(audio->duration_sec, 2.0f / 16000.0f);
    // A rate that does not divide 16 kHz evenly: the output length is the
    // input length times the rate ratio in double precision, truncated.
    const auto odd = load_sample_wav(wav_pcm16(std::vector<std::int16_t>(44100 + 7, 0), 44100, 1));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->samples.size(), std::size_t(double(44107) * (16000.0 / 44100.0)));
    // A last frame cut short still gives a sample, averaged over both channels.
    auto cut = wav_pcm16({16384, 16384, 16384}, 16000, 2);
    const auto partial = load_sample_wav(cut);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->samples, (std::vector<float>{0.5f, 0.25f}));
}

TEST(LoadSampleWav, RefusesBrokenFilesWithTheHeaderMessage) {
    const std::string prefix = "Engine error: perf_test sample WAV header invalid: ";
    auto truncated_fmt = wav_pcm16({1}, 16000, 1);
    // The fmt payload starts at byte 20 and should run to byte 36. Cutting at 30 leaves 10 of its
    // declared 16 bytes.
    truncated_fmt.resize(30);
    auto bad_align = wav_raw(1, 2, 16000, 16, {});
    // Offset 32 is the 12-byte RIFF header, the 8-byte chunk header, and 12 bytes of tag,
    // channels, rate and byte rate.
    bad_align[32] = 3;  // block align of a 2-channel 16-bit file must be 4
    // Each row expects one particular message, which also fixes the order of the checks: the row
    // with tag 2 and 4 bits must be refused for its tag, before its bit depth is looked at.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, "no RIFF tag found"},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "no WAVE tag found"},
        {truncated_fmt, "fmt chunk runs past the end of the file"},
        {wav_raw(2, 1, 16000, 4, {}), "unsupported format tag 2"},
        {wav_raw(1, 1, 16000, 12, {}), "unsupported bits per sample 12"},
        {wav_raw(3, 1, 16000, 64, {}), "unsupported bits per sample 64"},
        {wav_raw(1, 0, 16000, 16, {}), "zero channels"},
        {wav_raw(1, 1, 0, 16, {}), "zero sample rate"},
        {bad_align, "block align 3 does not match 2 channels of 16 bits"},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "no fmt chunk found"},
    };
    for (const auto& [wav, why] : cases) {
        SCOPED_TRACE(why);
        const auto audio = load_sample_wav(wav);
        ASSERT_FALSE(audio);
        EXPECT_EQ(audio.error().display(), prefix + why);
    }
    // The header is valid here, so the error is a different one and does not carry the header
    // prefix.
    const auto empty = load_sample_wav(wav_pcm16({}, 16000, 1));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Engine error: perf_test sample WAV decoded zero samples");
}

TEST(LoadSampleWav, DataSizePastTheEndTakesWhatIsThere) {
    auto wav = wav_pcm16({16384, 16384, 16384}, 16000, 1);
    // 5 of the 6 declared data bytes remain: two whole samples, and one byte that cannot form a
    // third.
    wav.resize(wav.size() - 1);  // half of the last sample gone, size field unchanged
    const auto audio = load_sample_wav(wav);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples.size(), 2u);
}

// The index is p / 100 * (n - 1), rounded and then kept within the list. For ten values and p = 50
// that is 4.5; rounding half to even would pick index 4 and return 5 instead of 6.
TEST(Percentile, IndexRoundedHalfAwayFromZeroAndCapped) {
    const std::vector<std::uint64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint64_t> four = {10, 20, 30, 40};
    struct Case {
        const std::vector<std::uint64_t>* list;
        double p;
        std::uint64_t expected;
    };
    const std::vector<std::uint64_t> empty;
    const std::vector<std::uint64_t> one = {7};
    // The rows point at the vectors above, which therefore have to outlive the table. An empty
    // list has no element to return and yields 0.
    const std::vector<Case> cases = {
        {&ten, 50, 6},     // index 4.5 rounds up to 5
        {&ten, 95, 10},    // 8.55 -> 9
        {&ten, 0, 1},      {&ten, 100, 10},
        {&four, 50, 30},   // 1.5 -> 2
        {&four, 95, 40},   // 2.85 -> 3
        {&four, 200, 40},  // capped at the last element
        {&four, -50, 10},  // negative saturates to the first
        {&four, std::numeric_limits<double>::quiet_NaN(), 10},
        {&four, std::numeric_limits<double>::infinity(), 40},
        {&one, 95, 7},     {&empty, 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.list->size() << " @ " << c.p);
        EXPECT_EQ(percentile(*c.list, c.p), c.expected);
    }
}

TEST(BenchSampleWav, IsTheElevenSecondMonoClip) {
    const auto wav = BENCH_SAMPLE_WAV();
    ASSERT_EQ(wav.size(), kBenchSampleWavBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.data()), 4), "RIFF");
    const auto audio = load_sample_wav(wav);
    ASSERT_TRUE(audio) << audio.error().display();
    // 11 seconds at 16000 samples per second.
    EXPECT_EQ(audio->samples.size(), 176000u);
    EXPECT_FLOAT_EQ(audio->duration_sec, 11.0f);
    // The size and duration checks would also pass for a silent clip, so the loudest sample is
    // checked as well.
    float peak = 0.0f;
    for (float s : audio->samples) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.1f) << "speech, not silence";
}

}  // namespace
}  // namespace brimvale::engine::diagnostics

namespace brimvale::engine::transcription {
namespace {

// The braces pick the iterator-range constructor, because a pointer to const char* converts to no
// string. Each literal is thus turned into one std::string.
std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

// Counts matching words from the start. Case and punctuation at a word's edges are ignored, also
// outside ASCII as the Cyrillic row shows, but a word made of punctuation alone keeps its text, so
// a dash does not match an ellipsis.
TEST(CommonWordPrefixLen, ComparesTrimmedLowerCasedWords) {
    struct Case {
        std::vector<std::string> a, b;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {words({}), words({"a"}), 0},
        {words({"hello", "world"}), words({"hello", "world", "again"}), 2},
        {words({"Hello,", "World."}), words({"hello", "world"}), 2},
        {words({"\"Quoted\""}), words({"quoted!"}), 1},
        {words({"U.S.", "army"}), words({"u.s", "navy"}), 1},  // inner punctuation stays
        {words({"ПРИВЕТ,", "мир"}), words({"привет", "мир!"}), 2},
        {words({"hello", "world"}), words({"hello", "word"}), 1},
        {words({"cat"}), words({"cats"}), 0},
        {words({"—", "so"}), words({"—", "so"}), 2},    // punctuation-only words compare as text
        {words({"—", "so"}), words({"...", "so"}), 0},
        {words({"-"}), words({"-"}), 1},
        {words({"3.5"}), words({"3.5"}), 1},
        {words({"a", "b", "c"}), words({"a", "x", "c"}), 1},  // stops at the first difference
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
        EXPECT_EQ(common_word_prefix_len(c.a, c.b), c.expected);
        // Swapping the arguments must not change the count, also when one list is shorter.
        EXPECT_EQ(common_word_prefix_len(c.b, c.a), c.expected);
    }
}

}  // namespace
}  // namespace brimvale::engine::transcription
