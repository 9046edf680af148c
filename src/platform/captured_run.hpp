#pragma once
// Running an outside tool to completion and reading what it printed: the
// program is started directly (never through a shell) with an argument array,
// its standard input on /dev/null, its output and error streams captured up
// to a size, optionally under a time limit after which it is killed. Blocking:
// callers run on the blocking pool.

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

struct CapturedRunLimits {
    // Capture standard output; otherwise it goes to /dev/null.
    bool capture_stdout = false;
    // Bytes kept of each captured stream; the rest is read and dropped so the
    // child never blocks on a full pipe.
    std::size_t keep_stdout_bytes = 0;
    std::size_t keep_stderr_bytes = 0;
    // Counted from the start; the child is killed (and reaped) when it passes.
    std::optional<std::chrono::milliseconds> time_limit;
    // Standard error to /dev/null instead of a pipe.
    bool discard_stderr = false;
    // A descriptor that becomes readable when the run is to stop early: the
    // child is then killed (and reaped) and the run answers Aborted.
    int abort_fd = -1;
};

struct CapturedRunExit {
    // The exit status; a child ended by a signal counts as a failure (-1).
    int exit_code = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

enum class CapturedRunFailure : std::uint8_t {
    StartFailed,  // the program could not be started (e.g. not installed)
    WaitFailed,   // reading from it or waiting for it failed
    TimedOut,     // it ran past the time limit and was killed
    Aborted,      // abort_fd became readable and it was killed
};

struct CapturedRunError {
    CapturedRunFailure kind = CapturedRunFailure::StartFailed;
    std::string system_error;  // the system's text for the failure
};

using CapturedRunResult = tl::expected<CapturedRunExit, CapturedRunError>;

// Runs `program` (found through PATH) with `args` as argv[1..].
CapturedRunResult run_captured(const std::string& program, const std::vector<std::string>& args,
                               const CapturedRunLimits& limits);

// The signature of run_captured, for callers that let tests substitute it.
using CapturedRunner =
    std::function<CapturedRunResult(const std::string&, const std::vector<std::string>&, const CapturedRunLimits&)>;

}  // namespace brimvale::platform
