#pragma once
// Runs the real executable as a child process with a chosen environment,
// its output streams sent to files (so that they are not terminals).

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

class ChildProcess {
public:
    // Starts `exe` with exactly `env` as its environment, in `working_dir`
    // when one is given (else in the test's own working folder).
    ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& output_dir,
                 const std::optional<std::filesystem::path>& working_dir = std::nullopt);
    ~ChildProcess();  // ends the child if it still runs

    // The exit status once the child has ended within `timeout`; nothing otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the child (SIGTERM, then SIGKILL) and reaps it.
    void terminate();
    // Ends the child at once (SIGKILL, as a crash or kill -9 would) and reaps it.
    void kill_now();
    bool running();

    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace brimvale::testing
