// The WAV reading rules shared by transcribe_file and decode_wav_bytes, on
// files built byte by byte, each test resampling with a cache of its own.

#include "file_fixture.hpp"

#include "engine/audio/resample.hpp"
#include "engine/audio/wav_reader.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace brimvale::engine::file_transcription::test {
namespace {

// Takes int so that values such as 255 can stand in a braced list without a cast; only the low
// eight bits of each are kept.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Writes the low three bytes of each sample, lowest first, and drops the top one. Samples must
// therefore lie between -0x800000 and 0x7FFFFF; -0x800000 becomes 00 00 80.
std::vector<std::uint8_t> pcm24(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> out;
    for (auto s : samples) {
        // Shifting the unsigned pattern avoids depending on how a negative number is shifted
        // right.
        const auto u = static_cast<std::uint32_t>(s);
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF));
    }
    return out;
}

// The cast keeps the two's complement pattern, so INT32_MIN is written as 0x80000000.
std::vector<std::uint8_t> pcm32(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> out;
    for (auto s : samples) put32(out, static_cast<std::uint32_t>(s));
    return out;
}

std::vector<std::uint8_t> float32(const std::vector<float>& samples) {
    std::vector<std::uint8_t> out;
    for (float s : samples) {
        std::uint32_t bits = 0;
        // Copies the bit pattern of the float. A cast would convert the value instead and turn
        // 0.25f into 0.
        std::memcpy(&bits, &s, sizeof bits);
        put32(out, bits);
    }
    return out;
}

TEST(WavReader, SampleFormatsAtSixteenKilohertzAreScaledByTheirBitDepthAndAveraged) {
    audio::ResamplerCache resamplers;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> wav;
        std::vector<float> expected;
    };
    // Integer samples are divided by half their range: 16384 / 32768 and 0x400000 / 0x800000 both
    // give 0.5. 8-bit samples are unsigned, so 128 is subtracted first: 192 gives 64 / 128 = 0.5.
    // Floats are not clipped, as 1.5 shows. A stereo frame of 16384 and 0 averages to 0.25. An
    // empty data chunk is a success with no samples.
    const std::vector<Case> cases = {
        {"8-bit unsigned PCM", make_wav(kFormatPcm, 1, 16000, 8, bytes_of({128, 192, 0, 255})),
         {0.0f, 0.5f, -1.0f, 127.0f / 128.0f}},
        {"16-bit PCM", make_wav(kFormatPcm, 1, 16000, 16, pcm16({0, 16384, -32768, 32767})),
         {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
        {"24-bit PCM", make_wav(kFormatPcm, 1, 16000, 24, pcm24({0, 0x400000, -0x800000})), {0.0f, 0.5f, -1.0f}},
        {"32-bit PCM", make_wav(kFormatPcm, 1, 16000, 32, pcm32({0, 1 << 30, INT32_MIN})), {0.0f, 0.5f, -1.0f}},
        {"IEEE float taken as is", make_wav(kFormatFloat, 1, 16000, 32, float32({0.25f, -0.75f, 1.5f})),
         {0.25f, -0.75f, 1.5f}},
        {"stereo frames become their mean",
         make_wav(kFormatPcm, 2, 16000, 16, pcm16({16384, -16384, 16384, 0, -32768, -32768})), {0.0f, 0.25f, -1.0f}},
        {"extensible PCM", make_wav(kFormatExtensible, 2, 16000, 16, pcm16({16384, 0, 0, -16384})),
         {0.25f, -0.25f}},
        {"extensible float", make_wav(kFormatExtensible, 1, 16000, 32, float32({0.125f}), kFormatFloat), {0.125f}},
        {"empty data chunk", make_wav(kFormatPcm, 1, 16000, 16, {}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = audio::read_wav_bytes(resamplers, c.wav);
        ASSERT_TRUE(decoded) << decoded.error().detail;
        // Must hold before the loop, which reads the decoded samples by the expected index.
        ASSERT_EQ(decoded->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ((*decoded)[i], c.expected[i]) << i;
    }
}

TEST(WavReader, MonoSixteenKilohertzFileIsUsedUnchanged) {
    audio::ResamplerCache resamplers;
    const fs::path dir = brimvale::testing::make_temp_dir("wav");
    std::vector<std::int16_t> ramp;
    // Runs from -15000 to 14994 in steps of 6, inside the 16-bit range. No two samples are equal,
    // so a lost, repeated or shifted one is noticed.
    for (int i = 0; i < 5000; ++i) ramp.push_back(static_cast<std::int16_t>(i * 6 - 15000));
    write_file(dir / "ramp.wav", make_wav(kFormatPcm, 1, 16000, 16, pcm16(ramp)));

    auto decoded = audio::read_wav_file(resamplers, dir / "ramp.wav");
    ASSERT_TRUE(decoded) << decoded.error().detail;
    ASSERT_EQ(decoded->size(), ramp.size());
    // Compared exactly, since any filtering would change the values. Dividing a 16-bit number by
    // 32768 loses nothing in a float. ASSERT ends the test at the first difference instead of
    // reporting thousands.
    for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ((*decoded)[i], static_cast<float>(ramp[i]) / 32768.0f);
}

TEST(WavReader, StereoAt44100IsAveragedThenResampledTo16k) {
    audio::ResamplerCache resamplers;
    // One second of a constant left 0.5 and right -0.1: mono 0.2 at 16 kHz.
    std::vector<std::int16_t> frames;
    // Samples are interleaved, left then right, so 44100 rounds make one second and 88200 values.
    for (int i = 0; i < 44100; ++i) {
        frames.push_back(16384);
        frames.push_back(-3277);
    }
    const auto wav = make_wav(kFormatPcm, 2, 44100, 16, pcm16(frames));
    auto decoded = audio::read_wav_bytes(resamplers, wav);
    ASSERT_TRUE(decoded) << decoded.error().detail;
    // The converter leaves at most its last partial block unconverted.
    EXPECT_NEAR(static_cast<double>(decoded->size()), 16000.0, 800.0);
    // Taken from the middle because a resampling filter can distort the signal near both ends. The
    // expected mean is (0.5 - 0.10001) / 2, about 0.2.
    const float middle = (*decoded)[decoded->size() / 2];
    EXPECT_NEAR(middle, (0.5f - 3277.0f / 32768.0f) / 2.0f, 0.01f);

    // The bytes and the file give the same samples.
    const fs::path dir = brimvale::testing::make_temp_dir("wav");
    write_file(dir / "stereo.wav", wav);
    // Runs through the same cache as the first decode, so exact equality also requires that
    // nothing left over from that conversion changes this one.
    auto from_file = audio::read_wav_file(resamplers, dir / "stereo.wav");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(*from_file, *decoded);
}

TEST(WavReader, DefectsAndForeignEncodingsAreHeaderErrors) {
    audio::ResamplerCache resamplers;
    std::vector<std::uint8_t> not_riff(64, 'x');
    auto truncated = mono16k(100);
    // The RIFF header takes 12 bytes and the chunk's id and size another 8, so the cut falls just
    // before the format fields.
    truncated.resize(20);  // inside the format chunk
    // Some of these are not WAV data at all, while others are well formed but carry an encoding or
    // a sample rate that is refused. Callers see the same error kind for all of them, and only the
    // detail differs.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"no RIFF header", not_riff},
        {"header cut short", truncated},
        {"mu-law inside WAV", make_wav(kFormatMuLaw, 1, 8000, 8, bytes_of({0xFF, 0x7F}))},
        {"nothing at all", {}},
        // Found by fuzzing: a gigahertz rate made the rate conversion run for minutes.
        {"sample rate of a gigahertz", make_wav(kFormatFloat, 1, 1'073'757'824, 32, float32({0.25f, -0.75f}))},
        // Found by fuzzing: a 1 Hz rate made the conversion to 16 kHz take seconds and 450 MB.
        {"sample rate of one hertz", make_wav(kFormatFloat, 1, 1, 32, float32({0.25f, -0.75f}))},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        auto decoded = audio::read_wav_bytes(resamplers, bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, audio::WavError::Kind::Header);
        EXPECT_FALSE(decoded.error().detail.empty());
        // decode_wav_bytes reports the same failure as plain text: the fixed prefix followed by
        // the detail from read_wav_bytes. Both calls must therefore give an identical detail for
        // the same bytes.
        auto text = audio::decode_wav_bytes(resamplers, bytes);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Invalid WAV file: " + decoded.error().detail);
    }
}

TEST(WavReader, DecodeWavBytesAnswersSamplesForAGoodFile) {
    audio::ResamplerCache resamplers;
    auto decoded = audio::decode_wav_bytes(resamplers, make_wav(kFormatPcm, 1, 16000, 16, pcm16({16384, -16384})));
    ASSERT_TRUE(decoded) << decoded.error();
    // Exact comparison is fine here, because 16384 / 32768 is exactly 0.5 in a float.
    EXPECT_EQ(*decoded, (std::vector<float>{0.5f, -0.5f}));
}

}  // namespace
}  // namespace brimvale::engine::file_transcription::test
