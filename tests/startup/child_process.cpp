/*
 * Starts a program with posix_spawn, its output captured in two files, and follows it by polling
 * waitpid instead of blocking. The constructor launches the child; wait() is where it is reaped,
 * and running(), terminate() and kill_now() all go through it. Once status_ holds a value, or pid_
 * is -1 after a failed spawn, no further signal or waitpid is issued.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace brimvale::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::filesystem::path& output_dir,
                           const std::optional<std::filesystem::path>& working_dir)
    : out_file_(output_dir / "stdout.txt"), err_file_(output_dir / "stderr.txt") {
    std::vector<std::string> argv_store{exe.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // argv and envp hold raw pointers into the strings of argv_store and env_store, so each store
    // must be complete before its pointers are taken and must outlive the spawn call.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: the output files are opened before the folder
    // changes, so relative output paths still resolve against the parent's folder.
    if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as 128 plus its number, as shells do: exit(3) gives 3,
            // SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Tested after waitpid, so a zero timeout still makes one attempt; running() relies on
        // this.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::running() { return pid_ >= 0 && !wait(std::chrono::milliseconds(0)); }

void ChildProcess::terminate() {
    // kill() with pid -1 would signal every process it may reach, and a reaped pid may already
    // belong to another process.
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

void ChildProcess::kill_now() {
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
}

std::string ChildProcess::out() const { return slurp(out_file_); }
std::string ChildProcess::err() const { return slurp(err_file_); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace brimvale::testing
