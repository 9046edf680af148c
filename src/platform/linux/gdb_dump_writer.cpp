#include "platform/linux/gdb_dump_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;

constexpr auto kDebugger = "gdb";
// How often the wait for the debugger looks at it again.
constexpr std::chrono::milliseconds kWaitStep{20};

// The first executable `name` in PATH.
std::optional<std::string> find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Waits for `pid` to end within `limit`; kills and reaps it past that.
// Answers the exit code, or nothing when it was killed or ended by a signal.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
}

}  // namespace

Result<void> GdbDumpWriter::write_dump(const fs::path& file) {
    const auto gdb = find_on_path(kDebugger);
    if (!gdb) return fail("gdb is not installed");

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    const std::string pid_text = std::to_string(::getpid());
    std::vector<std::string> args = {*gdb,
                                     "--batch",
                                     "--nx",
                                     "-iex", "set debuginfod enabled off",
                                     "-iex", "set auto-load off",
                                     "-p", pid_text,
                                     "-ex", "generate-core-file " + file.string(),
                                     "-ex", "detach"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::error_code ec;
    fs::remove(file, ec);

    // The child waits on this pipe until it has been allowed to attach.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(gate[0]);
        ::close(gate[1]);
        return fail("fork: " + errno_text(err));
    }
    if (pid == 0) {
        ::close(gate[1]);
        char go = 0;
        while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(gate[0]);
    // Only this debugger may attach; the rule is lifted again afterwards.
    const bool allowed = ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0) == 0;
    const int prctl_error = errno;
    const char go = 1;
    (void)!::write(gate[1], &go, 1);
    ::close(gate[1]);

    const auto exit_code =
        wait_bounded(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kDumpTimeLimit));
    if (allowed) ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);

    const bool written = fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
    if (exit_code && *exit_code == 0 && written) return {};
    fs::remove(file, ec);
    if (!exit_code) return fail("gdb did not finish within the time limit");
    if (!allowed && prctl_error != EINVAL) return fail("attaching refused: " + errno_text(prctl_error));
    return fail("gdb could not write the dump (exit code " + std::to_string(*exit_code) + ")");
}

}  // namespace brimvale::platform::linux
