/*
 * Turns float samples into a 16-bit PCM WAV file held in a string, and cuts the header off again.
 * The encoder drops a partial last frame and works out the chunk sizes first, because each size is
 * written ahead of the bytes it counts. Numbers go out byte by byte, low byte first, as RIFF
 * requires, whatever the byte order of the machine.
 */
#include "engine/wav/wav_pcm16.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brimvale::engine::wav {
namespace {

constexpr std::uint16_t kPcmFormat = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBytesPerSample = kBitsPerSample / 8;
constexpr std::uint32_t kFormatChunkBytes = 16;
// The header bytes that the RIFF size counts (all but "RIFF" and the size).
constexpr std::uint32_t kRiffSizeOverhead = 36;
// A chunk's id and size fields.
constexpr std::uint32_t kChunkHeaderBytes = 8;
constexpr float kPcmScale = 32767.0f;

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it is
    // caught first. An ordinary value: 0.5 gives 16383.5, stored as 16383.
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(std::clamp(sample, -1.0f, 1.0f) * kPcmScale, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

// LIST/INFO with one ISFT entry: the text, its terminating zero, and a pad
// byte when that makes the length odd.
std::string info_chunk(const std::string& software) {
    std::string entry = software;
    entry.push_back('\0');
    // The ISFT size is taken before the pad byte, while the LIST size counts it. "ab" is 3 bytes
    // with its zero and 4 padded: ISFT says 3, LIST says 4 + 8 + 4 = 16.
    const auto text_bytes = static_cast<std::uint32_t>(entry.size());
    if (entry.size() % 2 != 0) entry.push_back('\0');
    std::string out("LIST");
    put_u32(out, static_cast<std::uint32_t>(4 + kChunkHeaderBytes + entry.size()));
    out.append("INFO");
    out.append("ISFT");
    put_u32(out, text_bytes);
    out.append(entry);
    return out;
}

}  // namespace

std::string encode_pcm16_wav(std::span<const float> interleaved, const Pcm16WavLayout& layout) {
    // Zero channels count as one, which also keeps the remainder below from dividing by zero.
    const std::uint16_t channels = std::max<std::uint16_t>(layout.channels, 1);
    const auto block_align = static_cast<std::uint16_t>(channels * kBytesPerSample);
    // Seven stereo values give 7 - 7 % 2 = 6, so the lone last one is left out.
    const std::size_t samples = interleaved.size() - interleaved.size() % channels;
    const auto data_bytes = static_cast<std::uint32_t>(samples * kBytesPerSample);
    const std::string info = layout.software_tag.empty() ? std::string() : info_chunk(layout.software_tag);
    std::string out;
    out.reserve(kWavHeaderBytes + info.size() + data_bytes);
    out.append("RIFF");
    // Four mono samples without a tag give 36 + 0 + 8 = 44: the whole file of 52 bytes less the
    // first 8.
    put_u32(out, static_cast<std::uint32_t>(kRiffSizeOverhead + info.size() + data_bytes));
    out.append("WAVE");
    out.append("fmt ");
    put_u32(out, kFormatChunkBytes);
    put_u16(out, kPcmFormat);
    put_u16(out, channels);
    put_u32(out, layout.sample_rate);
    put_u32(out, layout.sample_rate * block_align);
    put_u16(out, block_align);
    put_u16(out, kBitsPerSample);
    out.append(info);
    out.append("data");
    put_u32(out, data_bytes);
    // The cast to unsigned keeps the two's complement bits: -1.0 becomes -32767, that is 0x8001,
    // written as 01 80.
    for (std::size_t i = 0; i < samples; ++i) put_u16(out, static_cast<std::uint16_t>(to_pcm16(interleaved[i])));
    return out;
}

AppResult<std::string> encode_wav_pcm16(std::span<const float> samples) {
    return encode_pcm16_wav(samples, Pcm16WavLayout{});
}

std::string strip_wav_header(std::string wav) {
    // Cuts a fixed length without reading the chunks, which fits files written without a software
    // tag; a LIST chunk would push the samples further back.
    if (wav.size() > kWavHeaderBytes) wav.erase(0, kWavHeaderBytes);
    return wav;
}

}  // namespace brimvale::engine::wav
