/*
 * Keeps the start-up command line under a mutex, reads flags from argument lists, builds the
 * arguments for a restart and picks thread counts. restart_arguments writes the pair that
 * wait_pid_argument later parses in the new process, so both rely on kWaitPidFlag.
 */
#include "runtime/process_args.hpp"

#include <mutex>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace brimvale {

namespace {
std::mutex g_command_line_mutex;
std::vector<std::string> g_command_line;
}  // namespace

void keep_command_line(std::vector<std::string> args) {
    std::lock_guard lock(g_command_line_mutex);
    g_command_line = std::move(args);
}

std::vector<std::string> kept_command_line() {
    std::lock_guard lock(g_command_line_mutex);
    return g_command_line;
}

// For {"app", "--wait-pid", "12", "-x"} and pid 77 the result is {"-x", "--wait-pid", "77"}. An
// old pair must go because arg_value stops at the first match and would return the stale id.
std::vector<std::string> restart_arguments(const std::vector<std::string>& command_line, std::uint32_t pid) {
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < command_line.size(); ++i) {
        if (command_line[i] == kWaitPidFlag) {
            // When the flag is the last argument this steps past the end and the loop simply
            // finishes.
            ++i;  // its value goes with it
            continue;
        }
        arguments.push_back(command_line[i]);
    }
    arguments.push_back(kWaitPidFlag);
    arguments.push_back(std::to_string(pid));
    return arguments;
}

std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> wait_pid_argument(const std::vector<std::string>& args) {
    const auto value = arg_value(args, kWaitPidFlag);
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so `n` stays far below the 64-bit limit however long the input
        // is.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback, unsigned logical_processors) {
    const unsigned n = logical_processors == 0 ? fallback : logical_processors;
    // Rounds up without computing n + 1: 7 processors give 7 - 3 = 4.
    const unsigned half = n - n / 2;
    if (half < min) return min;
    if (half >= max) return max;
    return half;
}

unsigned usable_processor_count() {
#ifdef __linux__
    // The processors this process may run on: a CPU set (a container's, or
    // taskset's) can allow fewer than the machine has, and inference threads
    // beyond them only spin on each other's barriers.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        // An empty mask or a failed call falls through to the machine's count.
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::thread::hardware_concurrency();
}

unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback) {
    return default_thread_count(min, max, fallback, usable_processor_count());
}

}  // namespace brimvale
