/*
 * Binds the services the headless modes ask for to the real machine, so that a mode gets its
 * files, clock, environment and model loader from one struct. Nothing is read or loaded while the
 * struct is built, apart from the thread count; the callables do their work when a mode calls
 * them.
 */
#include "headless/services.hpp"

#include "engine/diagnostics/bench_sample_wav.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "runtime/process_args.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace brimvale::headless {
namespace {

// Decoder threads: half the logical processors, between 2 and 8 (8 when the
// count is unknown, halved like a real one).
constexpr unsigned kMinThreads = 2;
constexpr unsigned kMaxThreads = 8;
constexpr unsigned kFallbackThreads = 8;

tl::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero bytes mean end of file, so an empty file gives an empty vector and not an error.
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before it delivered anything: read again.
            if (errno == EINTR) continue;
            // close may overwrite errno, so the code of the failed read is kept first.
            const int err = errno;
            ::close(fd);
            return tl::unexpected(std::string(std::strerror(err)));
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

HeadlessServices real_headless_services() {
    HeadlessServices s;
    s.load_model = whisper_model_loader();
    s.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    s.read_file = read_whole_file;
    s.set_env = [](const std::string& name, const std::string& value) { engine::inference::set_process_env(name, value); };
    s.builtin_clip = [] { return engine::diagnostics::BENCH_SAMPLE_WAV(); };
    s.threads = default_thread_count(kMinThreads, kMaxThreads, kFallbackThreads);
    return s;
}

}  // namespace brimvale::headless
