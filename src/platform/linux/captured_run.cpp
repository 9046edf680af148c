#include "platform/captured_run.hpp"

#include "platform/linux/own_environment.hpp"

#include "unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


namespace brimvale::platform {
namespace {

constexpr std::size_t kPipeReadBytes = 4096;

std::string system_error_text(int code) { return std::system_category().message(code); }

tl::unexpected<CapturedRunError> failure(CapturedRunFailure kind, int code) {
    return tl::unexpected(CapturedRunError{kind, system_error_text(code)});
}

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

// One captured stream: the read end of its pipe and what was kept of it.
struct Capture {
    UniqueFd fd;
    std::size_t keep = 0;
    std::string kept;
    bool open() const { return fd.get() >= 0; }
    // Reads what is there; false once the pipe reached its end or failed.
    bool read_some() {
        std::array<char, kPipeReadBytes> buffer{};
        for (;;) {
            const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            const std::size_t room = keep - std::min(kept.size(), keep);
            kept.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
            return true;
        }
    }
};

// Waits for the child to end; its exit code, or -1 when a signal ended it.
tl::expected<int, int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno == EINTR) continue;
        return tl::unexpected(errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CapturedRunResult run_captured(const std::string& program, const std::vector<std::string>& args,
                               const CapturedRunLimits& limits) {
    Capture out;
    Capture err;
    UniqueFd out_write;
    UniqueFd err_write;
    int fds[2];
    if (!limits.discard_stderr) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return failure(CapturedRunFailure::StartFailed, errno);
        err.fd = UniqueFd(fds[0]);
        err_write = UniqueFd(fds[1]);
        err.keep = limits.keep_stderr_bytes;
    }
    if (limits.capture_stdout) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return failure(CapturedRunFailure::StartFailed, errno);
        out.fd = UniqueFd(fds[0]);
        out_write = UniqueFd(fds[1]);
        out.keep = limits.keep_stdout_bytes;
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the child's copy only.
    if (limits.capture_stdout) {
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (limits.discard_stderr) {
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    }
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

    // The user's own environment, with what this process set for itself undone.
    linux::ChildEnvironment environment;
    const auto started_at = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environment.envp());
    // Only the child may hold the write ends, or the reads below never end.
    out_write.reset();
    err_write.reset();
    if (started != 0) return failure(CapturedRunFailure::StartFailed, started);

    // Read both streams until they end, watching the time limit and the
    // abort descriptor.
    const auto abort_now = [&] {
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return tl::unexpected(CapturedRunError{CapturedRunFailure::Aborted, {}});
    };
    while (out.open() || err.open()) {
        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        Capture* sources[3] = {nullptr, nullptr, nullptr};
        for (Capture* c : {&out, &err}) {
            if (!c->open()) continue;
            watched[count] = pollfd{c->fd.get(), POLLIN, 0};
            sources[count++] = c;
        }
        if (limits.abort_fd >= 0) watched[count++] = pollfd{limits.abort_fd, POLLIN, 0};
        int wait_ms = -1;
        if (limits.time_limit) {
            const auto left = *limits.time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - started_at);
            wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        const int ready = ::poll(watched.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::kill(pid, SIGKILL);
            (void)reap(pid);
            return failure(CapturedRunFailure::WaitFailed, code);
        }
        if (ready == 0) {
            // Past the limit: the child goes, and is reaped so no zombie stays.
            ::kill(pid, SIGKILL);
            (void)reap(pid);
            return tl::unexpected(CapturedRunError{CapturedRunFailure::TimedOut, {}});
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) continue;
            if (sources[i] == nullptr) return abort_now();
            if (!sources[i]->read_some()) sources[i]->fd.reset();
        }
    }

    // Both streams closed; a child may still run after closing them, so the
    // time limit holds for the wait too.
    if (limits.time_limit) {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return CapturedRunExit{WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(out.kept),
                                       std::move(err.kept)};
            }
            if (done < 0 && errno != EINTR) return failure(CapturedRunFailure::WaitFailed, errno);
            if (limits.abort_fd >= 0) {
                pollfd abort_watch{limits.abort_fd, POLLIN, 0};
                if (::poll(&abort_watch, 1, 0) > 0) return abort_now();
            }
            if (std::chrono::steady_clock::now() - started_at >= *limits.time_limit) {
                ::kill(pid, SIGKILL);
                (void)reap(pid);
                return tl::unexpected(CapturedRunError{CapturedRunFailure::TimedOut, {}});
            }
            ::usleep(10'000);
        }
    }
    auto code = reap(pid);
    if (!code) return failure(CapturedRunFailure::WaitFailed, code.error());
    return CapturedRunExit{*code, std::move(out.kept), std::move(err.kept)};
}

}  // namespace brimvale::platform
