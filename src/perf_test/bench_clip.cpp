/*
 * Encodes samples as a WAV file in memory, then writes them to a newly created file, trying
 * another random name when one is taken and deleting the file if writing fails.
 */
#include "perf_test/bench_clip.hpp"

#include "engine/wav/wav_pcm16.hpp"
#include "unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace brimvale::perf_test {
namespace {

// New names tried when one is taken before giving up.
constexpr int kNameAttempts = 16;

std::string random_hex() {
    std::random_device device;
    // Each draw supplies 32 bits; the first is widened before the shift so that its bits aren't
    // lost. Zero padding keeps the text at 16 digits.
    const std::uint64_t value = (std::uint64_t(device()) << 32) | device();
    return fmt::format("{:016x}", value);
}

std::string error_text(int code) { return std::system_category().message(code); }

}  // namespace

tl::expected<std::filesystem::path, std::string> write_bench_clip(const std::filesystem::path& dir,
                                                                  std::uint64_t generation,
                                                                  std::span<const float> samples) {
    const auto encoded = engine::wav::encode_wav_pcm16(samples);
    if (!encoded) return tl::unexpected(encoded.error().display());
    const std::string& bytes = *encoded;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto path = dir / fmt::format("bv-bench-{}-{}.wav", generation, random_hex());
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            // Only a taken name is worth another try; other errors, such as a missing directory,
            // would recur.
            if (errno == EEXIST) continue;
            return tl::unexpected(error_text(errno));
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            // An interrupted call wrote nothing, so the same range is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A zero result sets no errno, hence EIO. The code is saved before the cleanup,
                // which can overwrite errno.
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
