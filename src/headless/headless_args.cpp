/*
 * Turns the command line of the headless modes into typed settings. Missing required flags and bad
 * device names end parsing with an error text, and the first problem met is the one reported.
 * Malformed numbers are treated more gently: they fall back to their defaults, and the run count
 * and step are then raised to their minimum. The two parse functions share the small value parsers
 * and keep no state between calls.
 */
#include "headless/headless_args.hpp"

#include "runtime/process_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace brimvale::headless {
namespace {

constexpr std::string_view kVulkanPrefix = "vulkan:";
constexpr auto kOn = "on";

bool flag_on(const std::vector<std::string>& args, const std::string& flag) { return arg_value(args, flag) == kOn; }

// A decimal number as a person would type it: optional "+", digits with an
// optional fraction and exponent, or "inf"/"nan". Nothing for anything else.
std::optional<float> parse_float(std::string_view text) {
    // std::from_chars does not take a leading "+", so it is removed here. The sign test after it
    // stops "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Parsing must use up the whole text: "5s" stops at the "s" and gives nothing instead of 5.
    if (end != text.data() + text.size()) return std::nullopt;
    // Too large or too small for a float: strtof gives the infinity or zero
    // that such a number stands for.
    if (ec == std::errc::result_out_of_range) return std::strtof(std::string(text).c_str(), nullptr);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The limit is tested after each digit, so n is at most 4294967295 before the next
        // multiplication and the 64-bit sum cannot wrap, however long the text. "4294967296" fails
        // at its last digit: 429496729 * 10 + 6 is one above the limit.
        n = n * 10 + std::uint64_t(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

tl::expected<Device, std::string> parse_device(std::string_view value) {
    if (value == "cpu") return Device{};
    if (!value.starts_with(kVulkanPrefix)) {
        return tl::unexpected(fmt::format("unknown device '{}' (expected cpu|vulkan:IDX)", value));
    }
    const std::string_view index = value.substr(kVulkanPrefix.size());
    // The number is parsed only to validate it; the text itself is stored. "vulkan:" alone leaves
    // an empty index and is refused here.
    if (!parse_u32(index)) return tl::unexpected(fmt::format("bad vulkan device index '{}'", index));
    return Device{std::string(index)};
}

std::optional<std::string> whisper_language(const std::string& lang) {
    std::string lower = lang;
    // The lower-case copy serves only the comparison: "AUTO" gives nothing, while "DE" is returned
    // as "DE". The lambda takes unsigned char because std::tolower is undefined for negative
    // values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.empty() || lower == "auto") return std::nullopt;
    return lang;
}

tl::expected<BenchArgs, std::string> parse_bench_args(const std::vector<std::string>& args) {
    BenchArgs out;
    const auto device = arg_value(args, kBenchDeviceFlag);
    if (!device) return tl::unexpected(fmt::format("missing {} value", kBenchDeviceFlag));
    auto parsed = parse_device(*device);
    if (!parsed) return tl::unexpected(parsed.error());
    out.device = *parsed;
    out.device_text = *device;
    const auto model = arg_value(args, "--model-path");
    if (!model) return tl::unexpected(std::string("missing --model-path"));
    out.model_path = *model;
    const auto audio = arg_value(args, "--audio");
    if (!audio) return tl::unexpected(std::string("missing --audio"));
    out.audio_path = *audio;
    // The fallback and the minimum are separate steps: "--runs x" gives the default 2, while
    // "--runs 0" parses as 0 and is raised to 1 below. bench_report needs at least one run for its
    // median.
    if (const auto runs = arg_value(args, "--runs")) out.runs = parse_u32(*runs).value_or(kDefaultRuns);
    out.runs = std::max<std::uint32_t>(out.runs, 1);
    out.lang = arg_value(args, "--lang").value_or("auto");
    out.flash_attn = flag_on(args, "--flash-attn");
    return out;
}

tl::expected<ProbeArgs, std::string> parse_probe_args(const std::vector<std::string>& args) {
    ProbeArgs out;
    const auto model = arg_value(args, "--model-path");
    if (!model) return tl::unexpected(std::string("missing --model-path"));
    out.model_path = *model;
    out.device_text = arg_value(args, "--device").value_or("cpu");
    auto parsed = parse_device(out.device_text);
    if (!parsed) return tl::unexpected(parsed.error());
    out.device = *parsed;
    if (const auto step = arg_value(args, "--step-ms")) out.step_ms = parse_u32(*step).value_or(kDefaultStepMs);
    // Applied after the fallback, so a step of 10 becomes 50, while an unreadable one has already
    // become 500.
    out.step_ms = std::max(out.step_ms, kMinStepMs);
    if (const auto window = arg_value(args, "--window-sec")) {
        out.window_sec = parse_float(*window).value_or(kDefaultWindowSec);
    }
    out.word_timestamps = flag_on(args, "--word-ts");
    out.audio_path = arg_value(args, "--audio");
    out.lang = arg_value(args, "--lang").value_or("en");
    out.flash_attn = flag_on(args, "--flash-attn");
    return out;
}

}  // namespace brimvale::headless
