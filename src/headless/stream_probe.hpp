#pragma once
// The stream probe ("--perf-stream-probe"), run by hand: how the local
// Whisper engine would behave as a live preview. A window slides over the
// clip in fixed steps; each step decodes the window on one reused state, and
// the words two successive hypotheses agree on count as committed. The report
// gives step latencies against the step length, how often committed words
// were rewritten, and whether the streamed result matches one decoding of the
// whole clip.

#include "headless/report.hpp"
#include "headless/services.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brimvale::headless {

struct StepRecord {
    std::size_t committed_words = 0;
    std::size_t start = 0;  // window start, in samples
    std::size_t end = 0;    // window end, in samples
    std::string hyp;
    std::uint64_t latency_ms = 0;
};

struct StepLoopResult {
    std::vector<StepRecord> steps;
    std::uint64_t flicker_rewrites = 0;
    std::vector<std::string> last_words;
};

// Window length in samples: 16000 x window_sec in single precision, converted
// with saturation (negative or NaN gives 0).
std::size_t window_samples(float window_sec);

// The step loop over `samples` (`step` and `window` in samples, step >= 1).
// The error is the full report message ("inference @ <end> samples: ...").
tl::expected<StepLoopResult, std::string> run_step_loop(DecodingState& state, std::span<const float> samples,
                                                        std::size_t step, std::size_t window,
                                                        const DecodeOptions& options, const HeadlessServices& services);

// All segment texts concatenated, trimmed of white space.
std::string segments_text(const DecodingState& state);

// The report with every field, or the error.
Report stream_probe_report(const std::vector<std::string>& args, const HeadlessServices& services);

// Prints the report and ends the process (0 reported, 1 failed).
[[noreturn]] void run_stream_probe(const std::vector<std::string>& args);

}  // namespace brimvale::headless
