#pragma once
// The one line each headless mode prints: a compact JSON object with its keys
// in ascending byte order (nlohmann::json's default object is sorted), then a
// line feed. Failure is exactly {"error": <message>, "ok": false}.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace brimvale::headless {

// A success report (without "ok", added on output) or the error message.
using Report = tl::expected<nlohmann::json, std::string>;

inline constexpr int kExitReported = 0;
inline constexpr int kExitFailed = 1;

// Seconds rounded to 2 decimals in single precision ((x * 100) rounded half
// away from zero, / 100), widened to double: 0.3 is written as
// 0.30000001192092896, the digits of its float form.
double round_secs(float seconds);

// Whole milliseconds between two readings of a monotonic clock (truncated).
std::uint64_t elapsed_ms(std::chrono::nanoseconds start, std::chrono::nanoseconds end);

// The printed line, line feed included. Text that is not valid UTF-8 (a
// segment may end inside a character) is written with U+FFFD in its place.
std::string report_line(const Report& report);
int report_exit_code(const Report& report);

// Prints the line on standard output and ends the process with its code.
[[noreturn]] void print_report_and_exit(const Report& report);

}  // namespace brimvale::headless
