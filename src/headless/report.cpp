/*
 * Turns the outcome of a headless mode into its single output line and its exit code, and supplies
 * the rounding and time difference used for the figures in such reports.
 */
#include "headless/report.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brimvale::headless {

namespace {
// Seconds are reported to two decimals.
constexpr float kHundredthsPerSecond = 100.0f;
}  // namespace

double round_secs(float seconds) {
    return static_cast<double>(std::round(seconds * kHundredthsPerSecond) / kHundredthsPerSecond);
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds start, std::chrono::nanoseconds end) {
    // Without this, a negative difference would turn into a huge unsigned number. Otherwise
    // fractions are cut off: 2,999,999 ns gives 2.
    if (end <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::string report_line(const Report& report) {
    nlohmann::json out;
    if (report) {
        out = *report;
        // Set after the copy, so it replaces any "ok" in the report, which must be a JSON object
        // for this access to work.
        out["ok"] = true;
    } else {
        out = {{"error", report.error()}, {"ok", false}};
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int report_exit_code(const Report& report) { return report ? kExitReported : kExitFailed; }

void print_report_and_exit(const Report& report) {
    const std::string line = report_line(report);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(report_exit_code(report));
}

}  // namespace brimvale::headless
