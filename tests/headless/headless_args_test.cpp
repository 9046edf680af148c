// Arguments of the benchmark child and the stream probe: defaults, clamps
// and the exact error texts the one-line report carries.

#include "headless/headless_args.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brimvale::headless {
namespace {

// Supplies every required argument in valid form and appends the extras, so a result that differs
// from the defaults comes from the extras alone.
std::vector<std::string> bench_with(std::vector<std::string> extra) {
    std::vector<std::string> args{"brimvale", "--perf-bench-device", "cpu", "--model-path", "m.bin", "--audio", "a.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The probe needs just a model path; device and audio are left out so that their defaults can be
// tested.
std::vector<std::string> probe_with(std::vector<std::string> extra) {
    std::vector<std::string> args{"brimvale", "--perf-stream-probe", "--model-path", "m.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// An empty error marks a row that must parse. The index is compared as text, which is why "+2" has
// to come back with its sign.
TEST(HeadlessArgs, DeviceValues) {
    struct Case {
        std::string value;
        std::optional<std::string> vulkan_index;
        std::string error;
    };
    // The index must fit 32 bits: 4294967295 is the largest value accepted and 4294967296 is one
    // too many. One leading plus is allowed but needs digits after it, while a minus or a space is
    // refused. Device names are case-sensitive.
    const std::vector<Case> cases = {
        {"cpu", std::nullopt, ""},
        {"vulkan:0", "0", ""},
        {"vulkan:+2", "+2", ""},  // kept exactly as written
        {"vulkan:4294967295", "4294967295", ""},
        {"gpu", std::nullopt, "unknown device 'gpu' (expected cpu|vulkan:IDX)"},
        {"CPU", std::nullopt, "unknown device 'CPU' (expected cpu|vulkan:IDX)"},
        {"", std::nullopt, "unknown device '' (expected cpu|vulkan:IDX)"},
        {"vulkan", std::nullopt, "unknown device 'vulkan' (expected cpu|vulkan:IDX)"},
        {"vulkan:x", std::nullopt, "bad vulkan device index 'x'"},
        {"vulkan:", std::nullopt, "bad vulkan device index ''"},
        {"vulkan:+", std::nullopt, "bad vulkan device index '+'"},
        {"vulkan:-1", std::nullopt, "bad vulkan device index '-1'"},
        {"vulkan:4294967296", std::nullopt, "bad vulkan device index '4294967296'"},
        {"vulkan: 1", std::nullopt, "bad vulkan device index ' 1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto device = parse_device(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(device) << device.error();
            EXPECT_EQ(device->vulkan_index, c.vulkan_index);
        } else {
            ASSERT_FALSE(device);
            EXPECT_EQ(device.error(), c.error);
        }
    }
}

// Several rows have more than one thing wrong or missing, and the expected error shows which check
// comes first: the device, then the model path, then the audio. The row with "gpu" also lacks both
// paths, yet reports the device. A flag at the very end without a value counts as missing.
TEST(HeadlessArgs, BenchRequiredArgumentsInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"brimvale", "--perf-bench-device"}, "missing --perf-bench-device value"},
        {{"brimvale", "--perf-bench-device", "gpu"}, "unknown device 'gpu' (expected cpu|vulkan:IDX)"},
        {{"brimvale", "--perf-bench-device", "vulkan:x", "--model-path", "m", "--audio", "a"},
         "bad vulkan device index 'x'"},
        {{"brimvale", "--perf-bench-device", "cpu", "--audio", "a.wav"}, "missing --model-path"},
        {{"brimvale", "--perf-bench-device", "cpu", "--audio", "a.wav", "--model-path"}, "missing --model-path"},
        {{"brimvale", "--perf-bench-device", "cpu", "--model-path", "m.bin"}, "missing --audio"},
        {{"brimvale", "--perf-bench-device", "cpu", "--model-path", "m.bin", "--audio"}, "missing --audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto parsed = parse_bench_args(c.args);
        // Must hold before error() is read below, since a successful result has no error to show.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Optional benchmark arguments never make parsing fail in these rows; an unusable value falls back
// to its default instead.
TEST(HeadlessArgs, BenchRunsLangAndFlashAttention) {
    struct Case {
        std::vector<std::string> extra;
        std::uint32_t runs;
        std::string lang;
        bool flash;
    };
    // Zero is a valid number and is raised to 1, whereas "abc", "-1" and the overflowing
    // 4294967296 do not parse and give the default 2. Flash attention needs exactly "on", so "ON"
    // leaves it off. The language keeps its spelling here; "auto" is interpreted later by
    // whisper_language.
    const std::vector<Case> cases = {
        {{}, 2, "auto", false},
        {{"--runs", "0"}, 1, "auto", false},
        {{"--runs", "abc"}, 2, "auto", false},
        {{"--runs", "+5"}, 5, "auto", false},
        {{"--runs", "-1"}, 2, "auto", false},
        {{"--runs", "4294967296"}, 2, "auto", false},
        {{"--runs"}, 2, "auto", false},
        {{"--runs", "3", "--runs", "7"}, 3, "auto", false},  // the first occurrence counts
        {{"--lang", "DE", "--flash-attn", "on"}, 2, "DE", true},
        {{"--flash-attn", "ON"}, 2, "auto", false},
        {{"--flash-attn", "yes"}, 2, "auto", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        const auto parsed = parse_bench_args(bench_with(c.extra));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->runs, c.runs);
        EXPECT_EQ(parsed->lang, c.lang);
        EXPECT_EQ(parsed->flash_attn, c.flash);
        // The extras must not disturb the required values given ahead of them.
        EXPECT_EQ(parsed->model_path, "m.bin");
        EXPECT_EQ(parsed->audio_path, "a.wav");
    }
}

// Covers three things in turn: the defaults, the errors and a command line that sets nearly
// everything. The probe's language defaults to "en", unlike the benchmark's "auto".
TEST(HeadlessArgs, ProbeDefaultsAndErrors) {
    const auto defaults = parse_probe_args(probe_with({}));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->device_text, "cpu");
    EXPECT_FALSE(defaults->device.is_vulkan());
    EXPECT_EQ(defaults->step_ms, 500u);
    EXPECT_EQ(defaults->window_sec, 5.0f);
    EXPECT_FALSE(defaults->word_timestamps);
    EXPECT_FALSE(defaults->audio_path);
    EXPECT_EQ(defaults->lang, "en");
    EXPECT_FALSE(defaults->flash_attn);

    // error() is read straight from the temporary result, so each of these lines relies on the
    // parse really failing.
    EXPECT_EQ(parse_probe_args({"brimvale", "--perf-stream-probe"}).error(), "missing --model-path");
    EXPECT_EQ(parse_probe_args(probe_with({"--device", "gpu"})).error(),
              "unknown device 'gpu' (expected cpu|vulkan:IDX)");
    EXPECT_EQ(parse_probe_args(probe_with({"--device", "vulkan:x"})).error(), "bad vulkan device index 'x'");

    const auto full = parse_probe_args(probe_with({"--device", "vulkan:1", "--word-ts", "on", "--audio", "c.wav",
                                                   "--lang", "auto", "--flash-attn", "on"}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->device.vulkan_index, "1");
    // The device is kept twice: parsed, and as the text the user typed.
    EXPECT_EQ(full->device_text, "vulkan:1");
    EXPECT_TRUE(full->word_timestamps);
    EXPECT_EQ(full->audio_path, "c.wav");
    EXPECT_EQ(full->lang, "auto");
    EXPECT_TRUE(full->flash_attn);
}

// Two rules meet here. A number below 50 is raised to 50, so "10" and "0" both give 50. Text that
// is not an unsigned whole number, such as "-100" or "1.5", gives the default 500 and not the
// minimum.
TEST(HeadlessArgs, ProbeStepIsAtLeastFiftyMilliseconds) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"10", 50}, {"50", 50}, {"51", 51}, {"0", 50}, {"+750", 750}, {"abc", 500}, {"-100", 500}, {"1.5", 500},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        const auto parsed = parse_probe_args(probe_with({"--step-ms", value}));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->step_ms, expected);
    }
}

// The whole text must be a number: "2.5s" falls back to 5 instead of being read as 2.5. One
// leading plus is accepted, but "+-1" is not. There is no lower limit, so "-1" stays -1.
TEST(HeadlessArgs, ProbeWindowSeconds) {
    const std::vector<std::pair<std::string, float>> cases = {
        {"2.5", 2.5f}, {"+3", 3.0f}, {".5", 0.5f}, {"-1", -1.0f}, {"1e1", 10.0f},
        {"abc", 5.0f}, {"", 5.0f},   {"2.5s", 5.0f}, {"+-1", 5.0f},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        const auto parsed = parse_probe_args(probe_with({"--window-sec", value}));
        ASSERT_TRUE(parsed);
        // Exact comparison is fine, because the expected values are all exactly representable as
        // float.
        EXPECT_EQ(parsed->window_sec, expected);
    }
    // Not finite: taken as given (the report writes null for it).
    EXPECT_TRUE(std::isinf(parse_probe_args(probe_with({"--window-sec", "inf"})).value().window_sec));
    // 1e60 is far above the largest float, about 3.4e38. It must become infinity and not fall back
    // to 5 like unreadable text.
    EXPECT_TRUE(std::isinf(parse_probe_args(probe_with({"--window-sec", "1e60"})).value().window_sec));
    // NaN is unequal even to itself, so it cannot be one of the table rows compared with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(parse_probe_args(probe_with({"--window-sec", "nan"})).value().window_sec));
}

// An empty optional leaves the choice of language to the model. Other values pass through
// unchanged, so "Ru" is not lower-cased.
TEST(HeadlessArgs, LanguageAutoInAnyCaseOrEmptyMeansDetection) {
    EXPECT_EQ(whisper_language("auto"), std::nullopt);
    EXPECT_EQ(whisper_language("AuTo"), std::nullopt);
    EXPECT_EQ(whisper_language(""), std::nullopt);
    EXPECT_EQ(whisper_language("en"), "en");
    EXPECT_EQ(whisper_language("Ru"), "Ru");
}

}  // namespace
}  // namespace brimvale::headless
