#pragma once
// Command-line helpers of process entry and the headless modes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale {

// The argument after the first one exactly equal to `flag`; nothing when the
// flag is absent or last (a later repetition is not looked at).
std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& flag);

// The process id after "--wait-pid": an unsigned 32-bit decimal number, an
// optional leading "+" allowed. A sign alone, a non-digit, an overflow or a
// missing value gives nothing (the flag is then ignored).
std::optional<std::uint32_t> wait_pid_argument(const std::vector<std::string>& args);

// The flag that names the instance a relaunched one waits for.
inline constexpr char kWaitPidFlag[] = "--wait-pid";

// The command line this process was started with (argv[0] first), kept by
// process entry so that a restart starts the program the same way. Empty
// until kept. Safe from any thread.
void keep_command_line(std::vector<std::string> args);
std::vector<std::string> kept_command_line();

// The arguments (without argv[0]) of a restart of the process started with
// `command_line`: its own, without any "--wait-pid" pair, then "--wait-pid
// <pid>", so that the new instance waits for this one to end before it
// claims the single-instance guard and is not turned away as a second one.
std::vector<std::string> restart_arguments(const std::vector<std::string>& command_line, std::uint32_t pid);

// The logical processors this process may run on (its affinity mask, which
// a CPU set or taskset narrows), or the machine's count when the mask cannot
// be read; 0 when neither is known.
unsigned usable_processor_count();
// Half the usable logical processors (rounded up), clamped to [min, max];
// `fallback` stands in for an unknown count and is halved like a real one.
unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback);
// The same with an explicit processor count (0 = unknown).
unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback, unsigned logical_processors);

}  // namespace brimvale
