/*
 * Builds a whole WAV file in memory, fixed header fields first and then the converted samples,
 * with each number written low byte first as RIFF requires. strip_wav_header cuts by length alone
 * and does not look at the content, so it fits only the layout written here: a further header
 * chunk would need kWavHeaderBytes and kRiffSizeOverhead changed too.
 */
#include "engine/api_engines/wav_pcm16.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brimvale::engine::api_engines {
namespace {

constexpr std::uint16_t kPcmFormat = 1;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;
constexpr std::uint32_t kFormatChunkBytes = 16;
// The header bytes that the RIFF size counts (all but "RIFF" and the size).
constexpr std::uint32_t kRiffSizeOverhead = 36;
constexpr float kPcmScale = 32767.0f;

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
    // Comes first because std::clamp lets NaN through, and casting NaN to an integer is undefined.
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(std::clamp(sample, -1.0f, 1.0f) * kPcmScale, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

}  // namespace

AppResult<std::string> encode_wav_pcm16(std::span<const float> samples) {
    // Two bytes a sample: 16000 samples give 32000 data bytes and a RIFF size of 32036.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * kBlockAlign);
    std::string out;
    out.reserve(kWavHeaderBytes + data_bytes);
    out.append("RIFF");
    put_u32(out, kRiffSizeOverhead + data_bytes);
    out.append("WAVE");
    out.append("fmt ");
    put_u32(out, kFormatChunkBytes);
    put_u16(out, kPcmFormat);
    put_u16(out, kChannels);
    put_u32(out, kUploadSampleRate);
    put_u32(out, kUploadSampleRate * kBlockAlign);
    put_u16(out, kBlockAlign);
    put_u16(out, kBitsPerSample);
    out.append("data");
    put_u32(out, data_bytes);
    // The cast keeps the two's complement bits: -1.0 becomes -32767, that is 0x8001, stored as 01
    // 80.
    for (const float s : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(s)));
    return out;
}

std::string strip_wav_header(std::string wav) {
    if (wav.size() > kWavHeaderBytes) wav.erase(0, kWavHeaderBytes);
    return wav;
}

}  // namespace brimvale::engine::api_engines
