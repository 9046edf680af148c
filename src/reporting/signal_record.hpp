#pragma once
// The record of a fatal signal, written from the signal handler itself. A
// signal may arrive while the crashing thread holds the allocator's or the
// logger's lock, so this path allocates nothing and takes no lock: text is
// built in fixed buffers, files are opened, appended with write(2) and
// closed, and every path it needs was prepared before any signal.

#include <ctime>
#include <filesystem>
#include <optional>

namespace brimvale::reporting {

// Fills what the signal path needs later: the "logs" folder beside the
// executable (where panic.log goes before the data paths are known), the
// local time offset, and a first backtrace so the unwinder is loaded. Not
// async-signal-safe; called when the hook is installed.
void prepare_signal_record(const std::optional<std::filesystem::path>& fallback_logs_dir);

// Writes "[PANIC] …" and the backtrace to the standard error stream, the two
// panic.log entries, and (with `logs_dir`) one spool record with the
// message "panicked at <unknown location>:\nfatal signal {name}", the frame
// addresses as its stack and `now` as its ts. `logs_dir` null: panic.log goes
// to the prepared fallback folder and no record is spooled.
// Async-signal-safe.
void write_signal_record(int sig, const char* logs_dir, const timespec& now) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.fff[fff[fff]]]+00:00" of `now`, into `out` (at least
// 40 bytes); the length written. Async-signal-safe.
std::size_t format_utc_ts(const timespec& now, char* out) noexcept;

}  // namespace brimvale::reporting
