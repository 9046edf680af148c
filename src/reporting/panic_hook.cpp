/*
 * Turns the different ways the process can die into a single record. `panic` stores its text and
 * calls std::terminate; the terminate handler takes that text, or else the current exception, and
 * writes it through `record_panic`. A fatal signal goes through `write_signal_record` instead,
 * because its handler may not allocate or lock. Both paths claim `g_recorded` first, so whichever
 * comes first is the one recorded. `install_panic_hook` has to run before any of this takes
 * effect.
 */
#include "reporting/panic_hook.hpp"

#include "data/data_paths.hpp"
#include "reporting/report_text.hpp"
#include "reporting/signal_record.hpp"
#include "platform/file_system.hpp"
#include "data/resource_path.hpp"

#include <nlohmann/json.hpp>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

namespace brimvale::reporting {
namespace {

namespace fs = std::filesystem;

// Frames beyond this depth are dropped, the outermost ones first.
constexpr int kMaxFrames = 128;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::terminate_handler g_previous_terminate = nullptr;
// Slot k holds the earlier action for kFatalSignals[k], so the two arrays must stay in the same
// order.
struct sigaction g_previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// Set by `panic` before it hands over to std::terminate, so the terminate
// handler records the assertion's own text and location.
std::mutex g_pending_mutex;
std::optional<PanicInfo> g_pending;

// Only the first panic of the process is recorded; a second one (another
// thread, or the SIGABRT that follows a recorded panic) goes straight on.
std::atomic<bool> g_recorded{false};

std::string local_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// Failures are swallowed: the process is already dying and there is no one left to report them to.
void append(const fs::path& path, const std::string& text) {
    auto file = platform::file_system().open_for_append(path);
    if (!file) return;
    (void)(*file)->write(text);
    (void)(*file)->close();
}

PanicTargets current_targets() {
    PanicTargets targets;
    if (const auto* paths = data_paths::data_paths_if_built()) targets.logs_dir = paths->logs_dir;
    if (auto exe_dir = executable_dir()) targets.fallback_logs_dir = *exe_dir / "logs";
    return targets;
}

void record_once(const PanicInfo& info) {
    // The exchange tests and claims in one step, so of two threads failing together just one goes
    // on to record.
    if (g_recorded.exchange(true)) return;
    record_panic(info, capture_backtrace(), current_targets(), local_stamp_now(), utc_ts_now());
}

// The type of a current exception can be learned only by throwing it again and catching it. This
// works inside the terminate handler because an exception that escaped still counts as current
// there.
PanicInfo info_from_current_exception() {
    PanicInfo info;
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            info.payload = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            info.payload = "uncaught exception of unknown type";
        }
    } else {
        info.payload = "terminate called without an active exception";
    }
    return info;
}

void terminate_handler() {
    std::optional<PanicInfo> pending;
    {
        std::lock_guard lock(g_pending_mutex);
        // Copied so that the mutex is free again during the slow recording.
        pending = g_pending;
    }
    record_once(pending ? *pending : info_from_current_exception());
    // If the earlier handler returns, or there is none, abort ends the process. Its SIGABRT then
    // reaches `signal_handler`, which finds `g_recorded` set and writes nothing more.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

// Records the signal if nothing has been recorded yet, restores the earlier action and raises the
// signal again. The signal stays blocked while its own handler runs, so the raised one is
// delivered on return and meets the restored action, not this function.
void signal_handler(int sig) {
    // Only async-signal-safe work here: the signal may have interrupted the
    // allocator or a lock holder, and the record must not wait for them.
    if ((sig != SIGABRT || !g_recorded.load()) && !g_recorded.exchange(true)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The existing path's characters are handed on as they are; building a path here would
        // allocate.
        const auto* paths = data_paths::data_paths_if_built();
        write_signal_record(sig, paths != nullptr ? paths->logs_dir.c_str() : nullptr, now);
    }
    for (std::size_t k = 0; k < std::size(kFatalSignals); ++k) {
        if (kFatalSignals[k] == sig) sigaction(sig, &g_previous_actions[k], nullptr);
    }
    // Default actions end the process; a kept handler runs as it would have.
    raise(sig);
}

}  // namespace

std::string utc_ts_now() {
    const auto now = std::chrono::system_clock::now();
    // Floor, unlike truncation, leaves a remainder of 0 to 999999999 nanoseconds even for a clock
    // set before 1970.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        // Padding to nine digits keeps the leading zeros, then trailing groups of "000" are
        // dropped: 1500000 ns becomes "001500000" and then ".001500".
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string digits = frac;
        while (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0) digits.resize(digits.size() - 3);
        out += "." + digits;
    }
    return out + "+00:00";
}

std::string panic_text(const PanicInfo& info) {
    std::string text = "panicked at ";
    if (info.file.empty()) {
        text += "<unknown location>";
    } else {
        text += info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
    }
    if (!info.payload.empty()) text += ":\n" + info.payload;
    return text;
}

std::string capture_backtrace() {
    const char* setting = std::getenv(kBacktraceVariable);
    // Only the exact text "0" disables capture; an unset variable or any other value leaves it on.
    if (setting && std::string_view(setting) == "0") return "disabled backtrace";
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    // The result is one allocated block holding the pointers and their strings, so a single free
    // releases it. It is null on failure; the frames then print as "?" and the free does nothing.
    char** symbols = ::backtrace_symbols(frames, n);
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (i > 0) text += '\n';
        text += std::to_string(i) + ": ";
        text += symbols ? symbols[i] : "?";
    }
    std::free(symbols);
    return text;
}

void record_panic(const PanicInfo& info, const std::string& backtrace, const PanicTargets& targets,
                  const std::string& local_stamp, const std::string& utc_ts) {
    const std::string text = panic_text(info);
    // Goes straight to the descriptor before any file work, so a folder that cannot be created
    // does not cost the console copy.
    const std::string console = "[PANIC] " + text + "\n[PANIC] backtrace:\n" + backtrace + "\n";
    (void)!::write(STDERR_FILENO, console.data(), console.size());

    const auto panic_dir = targets.logs_dir ? targets.logs_dir : targets.fallback_logs_dir;
    if (panic_dir && platform::file_system().create_directories(*panic_dir)) {
        append(*panic_dir / "panic.log", "[" + local_stamp + "] " + text + "\n" + "[" + local_stamp +
                                             "] backtrace:\n" + backtrace + "\n");
    }

    if (targets.logs_dir && platform::file_system().create_directories(*targets.logs_dir)) {
        // The console and panic.log get the full text; only this record is redacted and capped.
        const nlohmann::json record = {
            {"message", redact_report_text(text, kSpoolMessageLimit)},
            {"stack", redact_report_text(backtrace, kSpoolStackLimit)},
            {"ts", utc_ts},
        };
        // The dump is compact, which keeps one record per line. Invalid UTF-8 is replaced because
        // the default error handler would throw in the middle of handling a panic.
        append(*targets.logs_dir / "pending-reports.jsonl",
               record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
}

void install_panic_hook() {
    static std::once_flag once;
    // A second installation would save this hook's own handlers as the earlier ones, and a signal
    // would then be handed back to `signal_handler` without end.
    std::call_once(once, [] {
        auto exe_dir = executable_dir();
        // Done before the handlers are in place, so they find the signal record prepared.
        prepare_signal_record(exe_dir ? std::optional<fs::path>(*exe_dir / "logs") : std::nullopt);
        g_previous_terminate = std::set_terminate(terminate_handler);
        struct sigaction action {};
        action.sa_handler = signal_handler;
        // Other fatal signals may interrupt the handler; `g_recorded` keeps them from writing a
        // second record.
        sigemptyset(&action.sa_mask);
        for (std::size_t k = 0; k < std::size(kFatalSignals); ++k) {
            sigaction(kFatalSignals[k], &action, &g_previous_actions[k]);
        }
    });
}

void panic(std::string_view message, std::source_location where) {
    {
        std::lock_guard lock(g_pending_mutex);
        // The first text stays when several threads fail at once. The lock must be released before
        // std::terminate, because the terminate handler locks the same mutex on this thread.
        if (!g_pending) g_pending = PanicInfo{std::string(message), where.file_name(), where.line(), where.column()};
    }
    std::terminate();
}

}  // namespace brimvale::reporting
