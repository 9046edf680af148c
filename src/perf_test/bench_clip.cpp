#include "perf_test/bench_clip.hpp"

#include "unique_fd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace brimvale::perf_test {
namespace {

constexpr std::uint32_t kClipRate = 16000;
constexpr std::uint16_t kClipChannels = 1;
constexpr std::uint16_t kClipBits = 16;
constexpr std::uint32_t kFmtChunkBytes = 16;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint32_t kRiffSizeOverData = 36;
constexpr float kPcm16Scale = 32767.0f;
// New names tried when one is taken before giving up.
constexpr int kNameAttempts = 16;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::string random_hex() {
    std::random_device device;
    const std::uint64_t value = (std::uint64_t(device()) << 32) | device();
    return fmt::format("{:016x}", value);
}

std::string error_text(int code) { return std::system_category().message(code); }

}  // namespace

std::vector<std::uint8_t> encode_bench_clip(std::span<const float> samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(kClipHeaderBytes + data_bytes);
    put_tag(out, "RIFF");
    put32(out, kRiffSizeOverData + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, kFmtChunkBytes);
    put16(out, kFormatPcm);
    put16(out, kClipChannels);
    put32(out, kClipRate);
    put32(out, kClipRate * kClipChannels * (kClipBits / 8));
    put16(out, kClipChannels * (kClipBits / 8));
    put16(out, kClipBits);
    put_tag(out, "data");
    put32(out, data_bytes);
    for (float x : samples) {
        const float scaled = std::clamp(std::clamp(x, -1.0f, 1.0f) * kPcm16Scale, -32768.0f, 32767.0f);
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(scaled))));
    }
    return out;
}

tl::expected<std::filesystem::path, std::string> write_bench_clip(const std::filesystem::path& dir,
                                                                  std::uint64_t generation,
                                                                  std::span<const float> samples) {
    const std::vector<std::uint8_t> bytes = encode_bench_clip(samples);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto path = dir / fmt::format("bv-bench-{}-{}.wav", generation, random_hex());
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return tl::unexpected(error_text(errno));
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int code = n < 0 ? errno : EIO;
                fd.reset();
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
                return tl::unexpected(error_text(code));
            }
            written += static_cast<std::size_t>(n);
        }
        return path;
    }
    return tl::unexpected(error_text(EEXIST));
}

}  // namespace brimvale::perf_test
