#pragma once
// The benchmark child ("--perf-bench-device"): one model on one device, one
// warm-up decoding, then timed decodings of one clip, each on a fresh state.
// The performance test starts one such process per device, so that each
// selects its Vulkan device before anything loads ggml.

#include "headless/report.hpp"
#include "headless/services.hpp"

#include <string>
#include <vector>

namespace brimvale::headless {

// A clip shorter than this (in seconds) is decoded as one segment.
inline constexpr float kSingleSegmentLimitSec = 30.0f;
// The canonical WAV header, skipped without being parsed.
inline constexpr std::size_t kCanonicalWavHeaderBytes = 44;

// The report: chars, lang, load_ms, median_ms, runs_ms, text; or the error.
Report bench_report(const std::vector<std::string>& args, const HeadlessServices& services);

// Prints the report and ends the process (0 reported, 1 failed).
[[noreturn]] void run_bench_child(const std::vector<std::string>& args);

}  // namespace brimvale::headless
