#pragma once
// Fatal-error reporting. Every panic is fatal: an internal assertion that
// fails (`panic`), an exception that escapes to std::terminate, or a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). Before the process dies
// the hook prints "[PANIC] ..." and a backtrace to the standard error stream,
// appends both to panic.log and appends a report record to
// pending-reports.jsonl in the logs folder, then hands over to the handler
// that was installed before it.

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace brimvale::reporting {

// Environment switch for backtraces in panic reports; process entry sets it
// to "1" when absent, "0" turns capture off.
inline constexpr const char* kBacktraceVariable = "BRIMVALE_BACKTRACE";

// Payloads in the spool are capped (characters) after redaction.
inline constexpr std::size_t kSpoolMessageLimit = 500;
inline constexpr std::size_t kSpoolStackLimit = 2500;

struct PanicInfo {
    std::string payload;  // may be empty
    std::string file;     // empty when the location is unknown
    unsigned line = 0;
    unsigned column = 0;
};

// "panicked at file:line:column", then ":\n" and the payload when there is one.
std::string panic_text(const PanicInfo& info);

// Where a panic is recorded. `logs_dir` nothing: panic.log goes to `fallback_logs_dir`
// (a "logs" folder beside the executable) and no spool record is written.
struct PanicTargets {
    std::optional<std::filesystem::path> logs_dir;
    std::optional<std::filesystem::path> fallback_logs_dir;
};

// Writes the three traces of one panic. Never fails; each write that fails is skipped.
// `local_stamp` is "%Y-%m-%d %H:%M:%S" local time, `utc_ts` RFC 3339 UTC.
void record_panic(const PanicInfo& info, const std::string& backtrace, const PanicTargets& targets,
                  const std::string& local_stamp, const std::string& utc_ts);

// The current time in UTC as RFC 3339 text: "+00:00" and the fractional
// seconds in groups of three digits as needed (none, 3, 6 or 9).
std::string utc_ts_now();

// The current thread's backtrace, or the text saying capture is disabled.
std::string capture_backtrace();

// Installs the hook once per process, keeping the handlers in place before it.
void install_panic_hook();

// An internal assertion failure: records it through the hook and ends the
// process without unwinding.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace brimvale::reporting
