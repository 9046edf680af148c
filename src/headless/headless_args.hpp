#pragma once
// Arguments of the headless child modes. Each is read with arg_value (the
// value after the first exact occurrence of its flag); errors are the texts
// the one-line report carries.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::headless {

inline constexpr auto kBenchDeviceFlag = "--perf-bench-device";
inline constexpr auto kStreamProbeFlag = "--perf-stream-probe";

// Timed runs of the benchmark child when --runs is missing or not a number.
inline constexpr std::uint32_t kDefaultRuns = 2;
// Stream probe step, in milliseconds: the default and the smallest allowed.
inline constexpr std::uint32_t kDefaultStepMs = 500;
inline constexpr std::uint32_t kMinStepMs = 50;
inline constexpr float kDefaultWindowSec = 5.0f;

struct Device {
    // Set for "vulkan:N": N exactly as written (a leading "+" kept), the value
    // GGML_VK_VISIBLE_DEVICES receives. Nothing for the CPU.
    std::optional<std::string> vulkan_index;

    bool is_vulkan() const { return vulkan_index.has_value(); }
    bool operator==(const Device&) const = default;
};

// "cpu" or "vulkan:N" with N an unsigned 32-bit decimal ("+" allowed).
// Errors: "unknown device '<value>' (expected cpu|vulkan:IDX)" and
// "bad vulkan device index '<text after the colon>'".
tl::expected<Device, std::string> parse_device(std::string_view value);

// An unsigned 32-bit decimal with an optional leading "+"; nothing for
// anything else (a sign alone, other characters, overflow).
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Nothing (automatic detection) for "auto" in any letter case or empty.
std::optional<std::string> whisper_language(const std::string& lang);

struct BenchArgs {
    Device device;
    std::string device_text;
    std::string model_path;
    std::string audio_path;
    std::uint32_t runs = kDefaultRuns;  // at least 1
    std::string lang = "auto";
    bool flash_attn = false;
};

struct ProbeArgs {
    std::string model_path;
    Device device;
    std::string device_text = "cpu";
    std::uint32_t step_ms = kDefaultStepMs;  // at least kMinStepMs
    float window_sec = kDefaultWindowSec;
    bool word_timestamps = false;
    std::optional<std::string> audio_path;  // nothing: the built-in clip
    std::string lang = "en";
    bool flash_attn = false;
};

tl::expected<BenchArgs, std::string> parse_bench_args(const std::vector<std::string>& args);
tl::expected<ProbeArgs, std::string> parse_probe_args(const std::vector<std::string>& args);

}  // namespace brimvale::headless
