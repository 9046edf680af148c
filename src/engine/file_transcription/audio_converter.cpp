#include "engine/file_transcription/audio_converter.hpp"

#include "engine/unicode_text.hpp"
#include "log.hpp"
#include "unique_fd.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brimvale::engine::file_transcription {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib::engine::transcription";
constexpr std::size_t kUuidBytes = 16;
constexpr std::size_t kPipeReadBytes = 4096;

std::string system_error_text(int code) { return std::system_category().message(code); }

// posix_spawn's file actions and attributes, destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads the pipe to its end, keeping the first kConverterStderrKeepBytes.
std::string drain(int fd) {
    std::string kept;
    std::array<char, kPipeReadBytes> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t room = kConverterStderrKeepBytes - std::min(kept.size(), kConverterStderrKeepBytes);
        kept.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    }
    return kept;
}

// The first `count` characters of `bytes` as UTF-8, each invalid byte replaced
// by U+FFFD.
std::string first_chars_lossy(std::string_view bytes, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (const auto& ch : unicode_text::decode(bytes)) {
        if (taken++ == count) break;
        if (ch.valid) {
            out.append(bytes.substr(ch.offset, ch.length));
        } else {
            unicode_text::append_utf8(out, U'\uFFFD');
        }
    }
    return out;
}

}  // namespace

tl::expected<ConverterExit, ConverterError> SpawnedConverter::run(const std::string& program,
                                                                  const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return tl::unexpected(ConverterError{ConverterFailure::StartFailed, system_error_text(errno)});
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the child's copy only.
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever this process's threads set for themselves.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // Only the child may hold the write end, or the read below never ends.
    write_end.reset();
    if (started != 0) {
        return tl::unexpected(ConverterError{ConverterFailure::StartFailed, system_error_text(started)});
    }

    ConverterExit exit;
    exit.stderr_bytes = drain(read_end.get());

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno == EINTR) continue;
        return tl::unexpected(ConverterError{ConverterFailure::WaitFailed, system_error_text(errno)});
    }
    exit.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit;
}

std::string random_uuid_v4() {
    std::array<unsigned char, kUuidBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The name only has to be unique among our own temporary files.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

fs::path temporary_wav_path() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    return folder / fmt::format("brimvale_{}.wav", random_uuid_v4());
}

std::vector<std::string> converter_arguments(const fs::path& input, std::optional<std::int64_t> track,
                                             const fs::path& output) {
    std::vector<std::string> args{"-i", input.string(), "-vn"};
    if (track) {
        args.emplace_back("-map");
        args.push_back(fmt::format("0:a:{}", *track));
    }
    for (const char* arg : {"-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y"}) args.emplace_back(arg);
    args.push_back(output.string());
    return args;
}

AppResult<fs::path> extract_audio_with_ffmpeg(const fs::path& input, std::optional<std::int64_t> track,
                                              AudioConverter& converter) {
    const fs::path output = temporary_wav_path();
    fs::path source = input;
    if (source.is_relative()) {
        std::error_code ec;
        fs::path absolute = fs::absolute(source, ec);
        if (!ec) source = std::move(absolute);
    }

    auto ran = converter.run(kConverterProgram, converter_arguments(source, track, output));
    auto fail = [&output](std::string message) -> AppResult<fs::path> {
        // A failed run may have left a partial file behind.
        std::error_code ignored;
        fs::remove(output, ignored);
        return tl::unexpected(AppError::engine(std::move(message)));
    };
    if (!ran) {
        if (ran.error().kind == ConverterFailure::StartFailed) {
            return fail(fmt::format("Failed to start ffmpeg (is it installed?): {}", ran.error().system_error));
        }
        return fail(fmt::format("ffmpeg failed: {}", ran.error().system_error));
    }
    if (ran->exit_code != 0) {
        return fail(fmt::format("ffmpeg exited with error: {}",
                                first_chars_lossy(ran->stderr_bytes, kConverterStderrChars)));
    }
    log::debug(kLogTarget, "ffmpeg extracted audio to {}", output.string());
    return output;
}

}  // namespace brimvale::engine::file_transcription
