#include "engine/audio/wav_reader.hpp"

#include "engine/audio/resample.hpp"

#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace brimvale::engine::audio {
namespace {

// Frames read from the decoder per call.
constexpr sf_count_t kReadFrames = 4096;
// The range of rates audio files and hardware use. A header claiming more (a
// gigahertz, say) would make the rate conversion run for minutes. One claiming
// a few hertz would make the conversion to 16 kHz produce output thousands of
// times longer than the audio: seconds of work and hundreds of megabytes for
// a file of a few dozen bytes.
constexpr int kMinSampleRate = 1'000;
constexpr int kMaxSampleRate = 768'000;

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

WavError header_error(std::string detail) { return WavError{WavError::Kind::Header, std::move(detail)}; }

// The text of the decoder's failure to open a file (sf_strerror(nullptr)
// describes the last failed open).
std::string open_error() {
    std::string text = sf_strerror(nullptr);
    // The decoder ends its sentences with a full stop; our messages do not.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// Only WAVE containers holding integer PCM or IEEE float are taken.
bool accepted_format(int format) {
    const int container = format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return false;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return true;
        default: return false;
    }
}

// The file's frames as they are stored (channels interleaved, its own rate),
// refused as TooLong once they come to more than `max_samples` at 16 kHz: by
// the header's count before anything is read, and by what is read (a header
// may understate it).
FramesResult read_frames(SNDFILE* raw, const SF_INFO& info, std::uint64_t max_samples = UINT64_MAX) {
    SndfileHandle file(raw);
    if (!accepted_format(info.format)) {
        return tl::unexpected(header_error("unsupported WAV encoding (only PCM integer and IEEE float are read)"));
    }
    // The decoder itself refuses more than 1024 channels.
    if (info.channels <= 0) return tl::unexpected(header_error("no channels"));
    if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
        return tl::unexpected(header_error("invalid sample rate"));
    }
    const auto rate = static_cast<std::uint32_t>(info.samplerate);
    const auto too_long = [](std::uint64_t samples) {
        return tl::unexpected(WavError{WavError::Kind::TooLong, "too long", samples});
    };
    if (info.frames > 0) {
        const std::uint64_t announced = samples_at_16k(static_cast<std::uint64_t>(info.frames), rate);
        if (announced > max_samples) return too_long(announced);
    }

    // Normalised reads divide integers by 2^(bits - 1) and pass floats through.
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    WavFrames out;
    out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    out.channels = static_cast<std::uint16_t>(info.channels);
    const auto channels = static_cast<std::size_t>(info.channels);
    if (info.frames > 0 && info.frames < SF_COUNT_MAX / info.channels) {
        out.interleaved.reserve(static_cast<std::size_t>(info.frames) * channels);
    }
    std::vector<float> block(static_cast<std::size_t>(kReadFrames) * channels);
    std::uint64_t frames_read = 0;
    for (;;) {
        // A short or failed read ends the data: what could not be read is skipped.
        const sf_count_t got = sf_readf_float(file.get(), block.data(), kReadFrames);
        if (got <= 0) break;
        frames_read += static_cast<std::uint64_t>(got);
        if (const auto samples = samples_at_16k(frames_read, rate); samples > max_samples) return too_long(samples);
        out.interleaved.insert(out.interleaved.end(), block.begin(),
                               block.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(got) * channels));
    }
    return out;
}

// The frames as mono at 16 kHz: channels averaged, other rates resampled
// with `resamplers`' converter.
WavResult to_mono_16k(audio::ResamplerCache& resamplers, FramesResult frames) {
    if (!frames) return tl::unexpected(frames.error());
    const std::size_t channels = frames->channels;
    std::vector<float> mono;
    if (channels == 1) {
        mono = std::move(frames->interleaved);
    } else {
        mono.reserve(frames->interleaved.size() / channels);
        for (std::size_t first = 0; first + channels <= frames->interleaved.size(); first += channels) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += frames->interleaved[first + c];
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    if (frames->sample_rate == audio::kTargetSampleRate) return mono;
    auto resampled = resamplers.resample_to_16k(mono, frames->sample_rate);
    if (!resampled) return tl::unexpected(WavError{WavError::Kind::Resample, resampled.error()});
    return std::move(*resampled);
}

// The decoder's view of a byte buffer.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    sf_count_t position = 0;
};

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = size;
    file->position = std::clamp<sf_count_t>(base + offset, 0, size);
    return file->position;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, size - file->position);
    if (n > 0) std::memcpy(destination, file->bytes.data() + file->position, static_cast<std::size_t>(n));
    file->position += n;
    return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

}  // namespace

WavResult read_wav_file(audio::ResamplerCache& resamplers, const std::filesystem::path& path,
                        std::uint64_t max_bytes, std::uint64_t max_samples) {
    // O_NONBLOCK: a pipe put at the path cannot hold the open; it is then
    // refused by what the open descriptor is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return tl::unexpected(WavError{WavError::Kind::Open, std::strerror(errno)});
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return tl::unexpected(WavError{WavError::Kind::NotRegular, "not a regular file"});
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return tl::unexpected(WavError{WavError::Kind::TooLarge, "too large", static_cast<std::uint64_t>(st.st_size)});
    }
    SF_INFO info{};
    // The decoder owns the descriptor from here, and closes it on a failed open too.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) return tl::unexpected(header_error(open_error()));
    return to_mono_16k(resamplers, read_frames(file, info, max_samples));
}

std::uint64_t samples_at_16k(std::uint64_t frames, std::uint32_t sample_rate) {
    if (sample_rate == 0) return UINT64_MAX;
    const std::uint64_t target = audio::kTargetSampleRate;
    // frames * target / rate rounded up, without overflowing the product.
    const std::uint64_t whole = frames / sample_rate;
    const std::uint64_t rest = frames % sample_rate;
    if (whole > UINT64_MAX / target) return UINT64_MAX;
    const std::uint64_t from_rest = (rest * target + sample_rate - 1) / sample_rate;
    const std::uint64_t from_whole = whole * target;
    return from_whole > UINT64_MAX - from_rest ? UINT64_MAX : from_whole + from_rest;
}

FramesResult read_wav_frames(std::span<const std::uint8_t> bytes) {
    MemoryFile memory{bytes, 0};
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (file == nullptr) return tl::unexpected(header_error(open_error()));
    return read_frames(file, info);
}

WavResult read_wav_bytes(audio::ResamplerCache& resamplers, std::span<const std::uint8_t> bytes) {
    return to_mono_16k(resamplers, read_wav_frames(bytes));
}

tl::expected<std::vector<float>, std::string> decode_wav_bytes(audio::ResamplerCache& resamplers,
                                                               std::span<const std::uint8_t> bytes) {
    auto samples = read_wav_bytes(resamplers, bytes);
    if (samples) return std::move(*samples);
    if (samples.error().kind == WavError::Kind::Resample) {
        return tl::unexpected("Resample failed: " + samples.error().detail);
    }
    return tl::unexpected("Invalid WAV file: " + samples.error().detail);
}

}  // namespace brimvale::engine::audio
