#pragma once
// Reading WAV audio into the working form of every recogniser: mono 32-bit
// float at 16000 Hz. Accepted are RIFF/WAVE files with integer PCM (format 1),
// IEEE float (format 3) or the extensible format (0xFFFE) holding either;
// integer samples are scaled by 2^(bits - 1), float samples taken as they are,
// the channels of each frame averaged, and any other rate resampled to 16 kHz.
// Everything else (other codecs inside a WAV, other container types) is
// refused as a header defect. The resampling converts with the converter of
// the cache a caller hands in (the pipeline's, Services::resamplers).
// Blocking: callers run on the blocking pool.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::audio {
class ResamplerCache;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::audio {

// Why a WAV could not be turned into samples.
struct WavError {
    enum class Kind : std::uint8_t {
        Header,    // not a WAV we can read; `detail` is the reader's description
        Resample,  // the rate conversion failed; `detail` is its message
        Open,      // the file cannot be opened; `detail` is the system's reason
        NotRegular,  // not a regular file (a pipe, a device, a folder)
        TooLarge,    // larger than the limit; `size` holds its size in bytes
        TooLong,     // more 16 kHz samples once decoded than the limit; `size` holds how many
    };
    Kind kind = Kind::Header;
    std::string detail;
    std::uint64_t size = 0;
};

using WavResult = tl::expected<std::vector<float>, WavError>;

// A WAV file's frames as stored: channels interleaved, at the file's rate.
struct WavFrames {
    std::vector<float> interleaved;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};
using FramesResult = tl::expected<WavFrames, WavError>;

// The samples of the WAV file at `path` (empty when its data chunk is empty).
// The file is opened without blocking and read only when it is a regular
// file (links followed) of at most `max_bytes` bytes, as it is once open, and
// when its header's frames come to at most `max_samples` samples at 16 kHz:
// a low rate multiplies the samples a small file decodes to (a 1 kHz 8-bit
// file sixteen floats per byte), so the size alone bounds nothing.
WavResult read_wav_file(audio::ResamplerCache& resamplers, const std::filesystem::path& path,
                        std::uint64_t max_bytes = UINT64_MAX, std::uint64_t max_samples = UINT64_MAX);

// The samples `frames` frames at `sample_rate` come to at 16 kHz (rounded
// up); UINT64_MAX when that does not fit.
std::uint64_t samples_at_16k(std::uint64_t frames, std::uint32_t sample_rate);

// The samples of a WAV held in memory.
WavResult read_wav_bytes(audio::ResamplerCache& resamplers, std::span<const std::uint8_t> bytes);

// The frames of a WAV held in memory, neither mixed nor resampled (a Resample
// error never comes from here).
FramesResult read_wav_frames(std::span<const std::uint8_t> bytes);

// `decode_wav_bytes`: read_wav_bytes with the error as the text callers
// report: "Invalid WAV file: {}" or "Resample failed: {}".
tl::expected<std::vector<float>, std::string> decode_wav_bytes(audio::ResamplerCache& resamplers,
                                                               std::span<const std::uint8_t> bytes);

}  // namespace brimvale::engine::audio
