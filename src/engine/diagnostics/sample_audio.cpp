/*
 * Turns WAV bytes, or raw 16-bit PCM, into float samples for the benchmark. load_sample_wav runs
 * the stages in order: parse_wav walks the chunks and hands the fmt body to parse_fmt, mix_to_mono
 * decodes and averages the channels, and resample_linear brings the result to kSampleRate. Parsing
 * yields a view into the caller's bytes, so they must stay alive until mixing is done. The checks
 * in parse_fmt let the later stages divide by channel count, sample width and rate without testing
 * for zero. pcm16_first_channel_to_f32 is a separate path that neither mixes nor resamples.
 */
#include "engine/diagnostics/sample_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::diagnostics {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// WAVE_FORMAT_EXTENSIBLE: the real format is the first two bytes of the
// sub-format GUID at offset 24 of the fmt chunk.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kFmtMinBytes = 16;
// Long enough to hold the 16-byte GUID that starts at offset 24.
constexpr std::size_t kFmtExtensibleBytes = 40;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kRiffHeaderBytes = 12;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not land
// in the sign bit of an int. Reading by bytes also works at unaligned addresses and on hosts of
// either byte order.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Once parse_fmt returns one, channels and rate are nonzero, bits is a supported multiple of 8,
// and block_align equals channels times the bytes of a sample.
struct WavFormat {
    bool is_float = false;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits = 0;
};

struct ParsedWav {
    WavFormat format;
    // Points into the caller's buffer and owns nothing.
    std::span<const std::uint8_t> data;
};

using ParseResult = tl::expected<ParsedWav, std::string>;

tl::expected<WavFormat, std::string> parse_fmt(std::span<const std::uint8_t> body) {
    if (body.size() < kFmtMinBytes) return tl::unexpected(std::string("fmt chunk too short"));
    WavFormat f;
    std::uint16_t tag = le16(&body[0]);
    f.channels = le16(&body[2]);
    f.rate = le32(&body[4]);
    f.block_align = le16(&body[12]);
    f.bits = le16(&body[14]);
    if (tag == kFormatExtensible) {
        if (body.size() < kFmtExtensibleBytes) return tl::unexpected(std::string("extensible fmt chunk too short"));
        // The tag is replaced before the check below, so extensible files pass the same test as
        // plain ones.
        tag = le16(&body[24]);
    }
    if (tag != kFormatPcm && tag != kFormatFloat) return tl::unexpected(fmt::format("unsupported format tag {}", tag));
    f.is_float = tag == kFormatFloat;
    if (f.channels == 0) return tl::unexpected(std::string("zero channels"));
    if (f.rate == 0) return tl::unexpected(std::string("zero sample rate"));
    const bool bits_ok = f.is_float ? f.bits == 32 : (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
    if (!bits_ok) return tl::unexpected(fmt::format("unsupported bits per sample {}", f.bits));
    // The product is computed in 32 bits, so it cannot wrap into a false match: 16-bit stereo must
    // declare 2 * 2 = 4, and 20000 channels of 32 bits give 80000, which no 16-bit block_align
    // equals.
    if (f.block_align != std::uint32_t(f.channels) * (f.bits / 8)) {
        return tl::unexpected(fmt::format("block align {} does not match {} channels of {} bits", f.block_align,
                                          f.channels, f.bits));
    }
    return f;
}

ParseResult parse_wav(std::span<const std::uint8_t> wav) {
    if (wav.size() < kRiffHeaderBytes || std::memcmp(wav.data(), "RIFF", 4) != 0) {
        return tl::unexpected(std::string("no RIFF tag found"));
    }
    if (std::memcmp(wav.data() + 8, "WAVE", 4) != 0) return tl::unexpected(std::string("no WAVE tag found"));
    std::optional<WavFormat> format;
    std::size_t pos = kRiffHeaderBytes;
    // The subtraction is unsigned, so pos must not pass the end: the header check ensures it on
    // entry and the last test of the loop on each further round.
    while (wav.size() - pos >= kChunkHeaderBytes) {
        const std::string_view id(reinterpret_cast<const char*>(wav.data() + pos), 4);
        const std::size_t declared = le32(wav.data() + pos + 4);
        const std::size_t body_start = pos + kChunkHeaderBytes;
        const std::size_t available = wav.size() - body_start;
        if (id == "fmt ") {
            // A cut-off fmt chunk is an error, while a cut-off data chunk is shortened to the
            // bytes present.
            if (declared > available) return tl::unexpected(std::string("fmt chunk runs past the end of the file"));
            auto parsed = parse_fmt(wav.subspan(body_start, declared));
            if (!parsed) return tl::unexpected(parsed.error());
            format = *parsed;
        } else if (id == "data") {
            if (!format) return tl::unexpected(std::string("data chunk before fmt chunk"));
            // A writer that never came back to fix the size (a streamed
            // recording) leaves a size past the end: take what is there.
            return ParsedWav{*format, wav.subspan(body_start, std::min(declared, available))};
        }
        // A chunk of another kind that runs past the end leaves nothing to walk to, so the search
        // stops and the message below says what was missing.
        if (declared > available) break;
        // Chunks are padded to an even length.
        pos = body_start + declared + (declared & 1);
        // An odd chunk that ends the file without its pad byte puts pos one past the end. A 3-byte
        // body starting at 20 gives pos 24 in a 23-byte file.
        if (pos > wav.size()) break;
    }
    return tl::unexpected(std::string(format ? "no data chunk found" : "no fmt chunk found"));
}

// Integer samples land in -1 up to just below 1, because the divisor is the magnitude of the most
// negative value. Float samples are returned unscaled and unclamped. The caller must guarantee
// bits / 8 readable bytes at p.
float decode_sample(const std::uint8_t* p, const WavFormat& f) {
    if (f.is_float) {
        float v;
        const std::uint32_t bits = le32(p);
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    switch (f.bits) {
    case 8: return (float(p[0]) - 128.0f) / 128.0f;  // 8-bit WAV is unsigned
    case 16: return float(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    case 24: {
        std::int32_t v = std::int32_t(p[0]) | (std::int32_t(p[1]) << 8) | (std::int32_t(p[2]) << 16);
        // Extends the sign of the 24-bit value: 0xFFFFFF is 16777215, and subtracting 16777216
        // gives -1.
        if (v & 0x800000) v -= 0x1000000;
        return float(v) / 8388608.0f;
    }
    // Only 32-bit integers reach this case, since parse_fmt refuses the other widths.
    default: return float(static_cast<std::int32_t>(le32(p))) / 2147483648.0f;
    }
}

// Every whole sample in order, then consecutive groups of `channels` samples
// averaged; a last group cut short by the end of the data is averaged over
// the channel count all the same.
std::vector<float> mix_to_mono(const ParsedWav& wav) {
    const WavFormat& f = wav.format;
    const std::size_t bytes_per_sample = f.bits / 8;
    // The division drops trailing bytes too few for a whole sample.
    const std::size_t samples = wav.data.size() / bytes_per_sample;
    std::vector<float> mono;
    // Rounded up to count a short last group: 5 stereo samples make 3 outputs.
    mono.reserve((samples + f.channels - 1) / f.channels);
    for (std::size_t first = 0; first < samples; first += f.channels) {
        const std::size_t last = std::min<std::size_t>(first + f.channels, samples);
        float sum = 0.0f;
        for (std::size_t i = first; i < last; ++i) sum += decode_sample(wav.data.data() + i * bytes_per_sample, f);
        mono.push_back(sum / float(f.channels));
    }
    return mono;
}

// Linear interpolation in double precision positions: ratio = 16000 / rate,
// output length = n * ratio truncated, output i reads input position
// i / ratio between its two neighbours (0 past the end for the first, the
// first again for a missing second).
std::vector<float> resample_linear(const std::vector<float>& in, std::uint32_t from_rate) {
    if (from_rate == kSampleRate || in.empty()) return in;
    const double ratio = double(kSampleRate) / double(from_rate);
    // For 3 samples at 8000 Hz the ratio is 2 and the output has 6. Output 5 reads position 2.5,
    // where j is 2 and has no right neighbour, so it repeats the last input sample.
    const auto out_len = static_cast<std::size_t>(double(in.size()) * ratio);
    std::vector<float> out;
    out.reserve(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const double pos = double(i) / ratio;
        const auto j = static_cast<std::size_t>(pos);
        const float a = j < in.size() ? in[j] : 0.0f;
        const float b = j + 1 < in.size() ? in[j + 1] : a;
        out.push_back((b - a) * static_cast<float>(pos - double(j)) + a);
    }
    return out;
}

}  // namespace

std::vector<float> pcm16_first_channel_to_f32(std::span<const std::uint8_t> bytes, std::size_t frame_bytes) {
    std::vector<float> out;
    // Also keeps a frame size of 0 away from the division below.
    if (frame_bytes < 2) return out;
    const std::size_t frames = bytes.size() / frame_bytes;
    out.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Stepping by whole frames skips the other channels: with 4-byte frames, 10 bytes give 2
        // samples, read at offsets 0 and 4.
        out.push_back(float(static_cast<std::int16_t>(le16(bytes.data() + i * frame_bytes))) / 32768.0f);
    }
    return out;
}

AppResult<SampleAudio> load_sample_wav(std::span<const std::uint8_t> wav) {
    auto parsed = parse_wav(wav);
    if (!parsed) return tl::unexpected(AppError::engine("perf_test sample WAV header invalid: " + parsed.error()));
    SampleAudio audio;
    audio.samples = resample_linear(mix_to_mono(*parsed), parsed->format.rate);
    // A file that parses can still end up here: its data chunk may be empty, or so short that
    // resampling truncates it to nothing, as one sample at 48000 Hz does (a third of a sample).
    if (audio.samples.empty()) return tl::unexpected(AppError::engine("perf_test sample WAV decoded zero samples"));
    // Counted after resampling, so the divisor is kSampleRate and not the file's rate: 24000
    // samples are 1.5 seconds.
    audio.duration_sec = float(audio.samples.size()) / float(kSampleRate);
    return audio;
}

}  // namespace brimvale::engine::diagnostics
