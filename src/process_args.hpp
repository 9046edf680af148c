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

// Half the logical processors (rounded up), clamped to [min, max]; `fallback`
// stands in for an unknown count and is halved like a real one.
unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback);
// The same with an explicit processor count (0 = unknown).
unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback, unsigned logical_processors);

}  // namespace brimvale
