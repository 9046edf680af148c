#pragma once
// The devices axis of the performance test: the user's model on every GPU of
// the enumeration, then on the CPU. With the Whisper engine each GPU is
// measured by a child process of this executable that sees only that GPU
// (the "--perf-bench-device" mode); the CPU, and every device of the other
// engines, in this process through the setting overrides.

#include "perf_test/bench_run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::perf_test {

// Bytes of a child's standard output that are read; a report line is far
// shorter.
inline constexpr std::size_t kChildOutputKeepBytes = 1 << 20;

// What a child's standard output says: the first line that, trimmed of white
// space, starts with "{", parsed as JSON.
struct ChildReport {
    bool ok = false;
    std::uint64_t load_ms = 0;
    std::uint64_t median_ms = 0;
    std::uint64_t chars = 0;
    std::string text;
    std::string error;        // when not ok: its `error`, else "child_failed"
    std::string parse_error;  // set when no JSON could be read: "bad_output"
};
ChildReport read_child_report(std::string_view output);

// The arguments of one child, in order.
std::vector<std::string> bench_child_arguments(std::uint32_t vulkan_index, const std::string& model_path,
                                               const std::string& clip_path, const std::string& language,
                                               bool flash_attn);

BenchOutcome run_device_bench(BenchRun& run);

}  // namespace brimvale::perf_test
