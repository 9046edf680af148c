// The benchmark child and the stream probe driven through a scripted decoder
// and a fake clock: what is decoded with which options, how the timings,
// median, step records and rewrite count come out, and the printed line.

#include "fake_decoder.hpp"
#include "headless/bench_child.hpp"
#include "headless/stream_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brimvale::headless {
namespace {

using brimvale::testing::FakeScript;
using brimvale::testing::fake_services;
using brimvale::testing::wav_pcm16;
using brimvale::testing::wav_seconds;
using Json = nlohmann::json;

// The device value sits at index 2, and a later test overwrites it there, so new arguments must go
// after the fixed ones. Extra flags are appended last.
std::vector<std::string> bench_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"brimvale", "--perf-bench-device", "cpu", "--model-path", "m.bin", "--audio", "a.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Leaves out --audio on purpose: a test that wants a file passes it as an extra, and one that does
// not gets the built-in clip.
std::vector<std::string> probe_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"brimvale", "--perf-stream-probe", "--model-path", "m.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// ---- report line ------------------------------------------------------------

TEST(HeadlessReport, RoundedSecondsKeepTheirSinglePrecisionDigits) {
    // The exact comparison works because the result is rounded as a float and then widened. The
    // widened 0.3f is a little more than 0.3, which is why the printed line below shows
    // 0.30000001192092896.
    EXPECT_EQ(round_secs(0.3f), double(0.3f));
    // 0.125 has an exact binary form, so this is a true tie; rounding half to even would give 0.12
    // instead.
    EXPECT_EQ(round_secs(0.125f), double(0.13f));   // half away from zero
    EXPECT_EQ(round_secs(-0.125f), double(-0.13f));
    EXPECT_EQ(round_secs(11.0f), 11.0);
    EXPECT_EQ(round_secs(1.2345f), double(1.23f));
    const Json j = {{"end_sec", round_secs(0.3f)}, {"win_sec", round_secs(2.0f)}};
    // The JSON object keeps its keys sorted, so "ok" lands between the two given keys wherever it
    // is added. The 2.0 keeps its decimal point because it is stored as a floating-point number,
    // not an integer.
    EXPECT_EQ(report_line(j), "{\"end_sec\":0.30000001192092896,\"ok\":true,\"win_sec\":2.0}\n");
}

TEST(HeadlessReport, OneCompactSortedLine) {
    // An error and a success share the "ok" key, so a reader of the line can branch on that one
    // field before it looks for others. The exit code, 1 or 0, carries the same answer.
    EXPECT_EQ(report_line(tl::unexpected(std::string("missing --audio"))),
              "{\"error\":\"missing --audio\",\"ok\":false}\n");
    EXPECT_EQ(report_exit_code(tl::unexpected(std::string("x"))), 1);
    const Report ok = Json{{"text", "a\nb"}, {"chars", 3}, {"runs_ms", {1, 2}}};
    EXPECT_EQ(report_line(ok), "{\"chars\":3,\"ok\":true,\"runs_ms\":[1,2],\"text\":\"a\\nb\"}\n");
    EXPECT_EQ(report_exit_code(ok), 0);
    // A segment cut inside a character still gives a valid line.
    const Report cut = Json{{"text", std::string("ab\xD0")}};
    // 0xD0 opens a two-byte UTF-8 sequence that never ends here. The JSON library's default is to
    // throw on such text when it prints; the expected bytes EF BF BD are the replacement character
    // U+FFFD in its place.
    EXPECT_EQ(report_line(cut), "{\"ok\":true,\"text\":\"ab\xEF\xBF\xBD\"}\n");
}

// ---- benchmark child ----------------------------------------------------------

TEST(BenchChild, FourRunsReportTheirTimesInOrderAndTheUpperMiddleAsMedian) {
    // The fake clock advances by the scripted durations, so the times are exact. Sorted, the four
    // counted runs are 100, 200, 300, 400, and index 4 / 2 = 2 gives 300, not the mean of the
    // middle pair, 250. The warm-up's 999 appears nowhere in the result.
    FakeScript script;
    script.files["a.wav"] = wav_seconds(2.0);
    script.load_ms = 1234;
    script.durations_ms = {999, 300, 100, 400, 200};  // warm-up first
    // The reported text is that of the last run. " Hello world." is 13 characters with its leading
    // blank, which is the expected "chars", while the second text would give 14.
    script.texts = {"warm", " Hello", " Hello, world.", " Héllo", " Hello world."};
    const auto report = bench_report(bench_args({"--runs", "4"}), fake_services(script));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report_line(report),
              "{\"chars\":13,\"lang\":\"auto\",\"load_ms\":1234,\"median_ms\":300,\"ok\":true,"
              "\"runs_ms\":[300,100,400,200],\"text\":\" Hello world.\"}\n");
    // A fresh state for the warm-up and for every run.
    ASSERT_EQ(script.calls.size(), 5u);
    // The ids run 0 to 4 in call order, so no decode can have reused what an earlier one left in
    // its state.
    for (std::size_t i = 0; i < script.calls.size(); ++i) EXPECT_EQ(script.calls[i].state_id, int(i));
    // Two seconds at 16 kHz: 2 x 16000 = 32000 samples, already in the warm-up call.
    EXPECT_EQ(script.calls[0].samples, 32000u);
}

// Shows how the run count is read and which element is the median. Each case scripts one duration
// more than the runs it expects, so the number of decode calls checks the count as well as the
// reported list.
TEST(BenchChild, RunCountsAndMedianOfOddAndSingleRuns) {
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::uint64_t> durations;  // warm-up first
        std::string runs_ms;
        std::uint64_t median;
    };
    // Zero is raised to one run, and text that is no number falls back to the same two runs as a
    // missing flag. With two runs the median is the larger: both [70,30] and [30,70] give 70. Of
    // 50, 10, 90 it is 50, the middle after sorting.
    const std::vector<Case> cases = {
        {{"--runs", "0"}, {5, 70}, "[70]", 70},
        {{"--runs", "abc"}, {5, 70, 30}, "[70,30]", 70},
        {{}, {5, 30, 70}, "[30,70]", 70},
        {{"--runs", "3"}, {5, 50, 10, 90}, "[50,10,90]", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        FakeScript script;
        script.files["a.wav"] = wav_seconds(1.0);
        script.durations_ms = c.durations;
        const auto report = bench_report(bench_args(c.extra), fake_services(script));
        ASSERT_TRUE(report) << report.error();
        // The list must keep the order of the runs even though the median needs them sorted, so
        // the sorting must not touch the reported list.
        EXPECT_EQ((*report)["runs_ms"].dump(), c.runs_ms);
        EXPECT_EQ((*report)["median_ms"], c.median);
        EXPECT_EQ(script.calls.size(), c.durations.size());
    }
}

// The clips lie one second on either side of the thirty-second limit. With one run there are two
// calls, and the warm-up must get the same options as the measured run, or it would prepare a
// different kind of decode.
TEST(BenchChild, SingleSegmentOnlyBelowThirtySeconds) {
    for (const auto& [seconds, single] : std::vector<std::pair<double, bool>>{{29.0, true}, {31.0, false}}) {
        SCOPED_TRACE(seconds);
        FakeScript script;
        script.files["a.wav"] = wav_seconds(seconds);
        ASSERT_TRUE(bench_report(bench_args({"--runs", "1"}), fake_services(script)));
        ASSERT_EQ(script.calls.size(), 2u);
        for (const auto& call : script.calls) {
            EXPECT_EQ(call.options.single_segment, single);
            EXPECT_FALSE(call.options.word_timestamps);
            // No argument asks for a thread count, so 4 is what a plain benchmark run uses.
            EXPECT_EQ(call.options.threads, 4u);
        }
    }
}

TEST(BenchChild, SkipsTheCanonicalHeaderWithoutParsingIt) {
    FakeScript script;
    // 44 bytes of anything, then 3 samples and an odd byte.
    const std::uint8_t tail[] = {0x00, 0x40, 0x00, 0xC0, 0x01, 0x00, 0x7F};
    // Filling the header with 0xAB leaves no RIFF tag, so code that parsed it would refuse the
    // file. Seven bytes follow it: 7 / 2 = 3 whole 16-bit samples, and the last byte is dropped.
    std::vector<std::uint8_t> file(44 + sizeof tail, 0xAB);
    std::copy(std::begin(tail), std::end(tail), file.begin() + 44);
    script.files["a.wav"] = file;
    ASSERT_TRUE(bench_report(bench_args(), fake_services(script)));
    EXPECT_EQ(script.calls.at(0).samples, 3u);
}

// Follows the command line to three places: the options of the model load, the options of the
// decode and the environment. The first model flag is on for a Vulkan device; the second needs
// both that and --flash-attn on.
TEST(BenchChild, DeviceLanguageAndFlashAttentionReachTheDecoder) {
    struct Case {
        std::vector<std::string> args;
        ModelOptions model;
        std::optional<std::string> language;
        bool env_set;
    };
    auto with_device = [](std::string device, std::vector<std::string> extra) {
        auto a = bench_args(extra);
        // Index 2 is the value after --perf-bench-device in the list that bench_args builds.
        a[2] = std::move(device);
        return a;
    };
    // A missing --lang and "auto" in any case, here "AUTO", both leave the language unset, so the
    // decoder is given no code at all. Other values are passed on as they are.
    const std::vector<Case> cases = {
        {bench_args(), {false, false}, std::nullopt, false},
        {bench_args({"--flash-attn", "on", "--lang", "en"}), {false, false}, "en", false},  // no flash on the CPU
        {with_device("vulkan:+3", {"--lang", "AUTO"}), {true, false}, std::nullopt, true},
        {with_device("vulkan:1", {"--flash-attn", "on", "--lang", "ru"}), {true, true}, "ru", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FakeScript script;
        script.files["a.wav"] = wav_seconds(0.5);
        const auto report = bench_report(c.args, fake_services(script));
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(script.loads.size(), 1u);
        EXPECT_EQ(script.loads[0].first, "m.bin");
        EXPECT_EQ(script.loads[0].second, c.model);
        EXPECT_EQ(script.calls.at(0).options.language, c.language);
        if (c.env_set) {
            ASSERT_EQ(script.env.size(), 1u);
            EXPECT_EQ(script.env[0].first, "GGML_VK_VISIBLE_DEVICES");
            // The first seven characters are "vulkan:", so the variable must hold "+3" with its
            // sign, not a number that was parsed and printed again as "3".
            EXPECT_EQ(script.env[0].second, c.args[2].substr(7));  // exactly as written
        } else {
            // A CPU run must leave the environment alone.
            EXPECT_TRUE(script.env.empty());
        }
    }
}

// Walks through the failures in the order in which a run can meet them. The prefix of each message
// names the stage, so the warm-up and the measured runs have different ones for the same
// underlying error.
TEST(BenchChild, EveryFailureBecomesItsMessage) {
    struct Case {
        const char* name;
        std::function<void(FakeScript&)> setup;
        std::vector<std::string> args;
        std::string error;
    };
    const auto wav = wav_seconds(0.5);
    // The scripted failure numbers count from zero and include the warm-up: 0 fails the warm-up, 1
    // the first counted run. A file of 44 bytes is all header and counts as too short; with 45
    // bytes one odd byte is left, which makes no 16-bit sample, so the message is about empty PCM
    // instead.
    const std::vector<Case> cases = {
        {"unknown device", [&](FakeScript& s) { s.files["a.wav"] = wav; },
         {"brimvale", "--perf-bench-device", "gpu", "--model-path", "m.bin", "--audio", "a.wav"},
         "unknown device 'gpu' (expected cpu|vulkan:IDX)"},
        {"unreadable", [](FakeScript&) {}, bench_args(), "read audio a.wav: No such file or directory"},
        {"44 bytes", [](FakeScript& s) { s.files["a.wav"] = std::vector<std::uint8_t>(44); }, bench_args(),
         "audio file too short: a.wav"},
        {"45 bytes", [](FakeScript& s) { s.files["a.wav"] = std::vector<std::uint8_t>(45); }, bench_args(),
         "audio decoded to empty PCM"},
        {"load", [&](FakeScript& s) { s.files["a.wav"] = wav; s.fail_load = "bad magic"; }, bench_args(),
         "load model m.bin: bad magic"},
        {"warm-up state", [&](FakeScript& s) { s.files["a.wav"] = wav; s.fail_state = 0; }, bench_args(),
         "create_state (warmup): scripted state failure"},
        {"warm-up decode", [&](FakeScript& s) { s.files["a.wav"] = wav; s.fail_decode = 0; }, bench_args(),
         "warmup inference: scripted decode failure"},
        {"run state", [&](FakeScript& s) { s.files["a.wav"] = wav; s.fail_state = 2; }, bench_args(),
         "create_state: scripted state failure"},
        {"run decode", [&](FakeScript& s) { s.files["a.wav"] = wav; s.fail_decode = 1; }, bench_args(),
         "inference: scripted decode failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script for each case keeps one case's failure setting from leaking into the next.
        FakeScript script;
        c.setup(script);
        const auto report = bench_report(c.args, fake_services(script));
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.error);
    }
}

// ---- stream probe -----------------------------------------------------------

// A state whose hypotheses are scripted per decode call.
TEST(StreamProbe, StepLoopWindowsAndCount) {
    FakeScript script;
    const std::vector<float> samples(40000, 0.1f);  // 2.5 s
    auto services = fake_services(script);
    // Loads the model and makes the state by hand, without the report around them, so there is no
    // warm-up and the first recorded call is the first step.
    auto model = services.load_model("m", {});
    auto state = (*model)->create_state();
    // Step 0.5 s, window 1 s: five steps, the first windows shorter than 1 s.
    const auto loop = run_step_loop(**state, samples, 8000, 16000, DecodeOptions{}, services);
    ASSERT_TRUE(loop);
    ASSERT_EQ(loop->steps.size(), 5u);
    // 40000 samples in steps of 8000 make five windows. Each ends at a multiple of the step and
    // starts 16000 earlier, but not below zero: the third ends at 24000 and starts at 8000, while
    // the first two start at 0.
    const std::vector<std::pair<std::size_t, std::size_t>> windows = {
        {0, 8000}, {0, 16000}, {8000, 24000}, {16000, 32000}, {24000, 40000}};
    for (std::size_t i = 0; i < windows.size(); ++i) {
        EXPECT_EQ(loop->steps[i].start, windows[i].first);
        EXPECT_EQ(loop->steps[i].end, windows[i].second);
        // Records and calls share an index only because each step decodes once and nothing was
        // decoded before the loop.
        EXPECT_EQ(script.calls[i].samples, windows[i].second - windows[i].first);
    }
    // A clip that is not a whole number of steps: the last step ends at the clip.
    script.calls.clear();
    const std::vector<float> odd(8001, 0.1f);
    const auto rounded_up = run_step_loop(**state, odd, 4000, 16000, DecodeOptions{}, services);
    ASSERT_TRUE(rounded_up);
    // 8001 / 4000 rounds up to three steps, ending at 4000, 8000 and 8001. Rounding down would
    // lose the last sample, and an end that was not held to the clip would read past it, to 12000.
    ASSERT_EQ(rounded_up->steps.size(), 3u);
    EXPECT_EQ(rounded_up->steps.back().end, 8001u);
}

TEST(StreamProbe, OneRewritePerStepHoweverManyCommittedWordsChanged) {
    FakeScript script;
    // The committed count is the length of the word prefix on which a hypothesis agrees with the
    // one before it. It is worked out anew at each step, so it can fall as well as grow. A rewrite
    // is counted when a step no longer carries the words committed by the previous one.
    script.texts = {
        " hello world",              // nothing agreed yet: 0 committed
        " Hello, world foo",         // agrees on 2 (case and commas aside): "Hello, world"
        " jello wurld foo bar",      // both committed words changed: one rewrite, 0 committed
        " jello wurld foo bar baz",  // 4 committed
        " jello wurld foo",          // 3 committed: the 4th committed word vanished: a rewrite
        " jello wurld foo",          // 3 committed, unchanged
    };
    script.durations_ms = {120, 80, 200, 90, 60, 10};
    // Six steps of 800 samples give one step for each text. The window of 16000 is longer than the
    // whole clip, so the windows all start at 0.
    const std::vector<float> samples(6 * 800, 0.1f);
    auto services = fake_services(script);
    auto model = services.load_model("m", {});
    auto state = (*model)->create_state();
    const auto loop = run_step_loop(**state, samples, 800, 16000, DecodeOptions{}, services);
    ASSERT_TRUE(loop);
    ASSERT_EQ(loop->steps.size(), 6u);
    std::vector<std::size_t> committed;
    std::vector<std::uint64_t> latencies;
    for (const auto& s : loop->steps) {
        committed.push_back(s.committed_words);
        latencies.push_back(s.latency_ms);
    }
    EXPECT_EQ(committed, (std::vector<std::size_t>{0, 2, 0, 4, 3, 3}));
    EXPECT_EQ(latencies, (std::vector<std::uint64_t>{120, 80, 200, 90, 60, 10}));
    // The two rewrites come from the third step, where two committed words changed at once, and
    // from the fifth, where "bar" vanished. Counting by words would give three.
    EXPECT_EQ(loop->flicker_rewrites, 2u);
    // The record keeps the decoder's case and comma and drops the leading blank; the looser
    // comparison is for agreement alone.
    EXPECT_EQ(loop->steps[1].hyp, "Hello, world foo");
    EXPECT_EQ(loop->last_words, (std::vector<std::string>{"jello", "wurld", "foo"}));
}

// Pins the whole printed line, so a change to a key, a default or a rounding rule shows up here.
// No step length is given, and the 500 in the output is the default.
TEST(StreamProbe, ReportWithEveryField) {
    FakeScript script;
    script.files["c.wav"] = wav_seconds(1.5);
    // warm-up, three steps of 500 ms, one-shot.
    script.texts = {"warm", " hello", " hello world", " Hello   World ", " HELLO WORLD"};
    // Only the steps 300, 700 and 100 are summed up: 1100 / 3 is cut to 366, the sorted middle is
    // 300 and p95 is 700. The 700 ms step takes longer than its 500 ms, so two of three keep up
    // and keeps_up is false, although the average is below the step.
    script.durations_ms = {50, 300, 700, 100, 40};
    const auto report = stream_probe_report(probe_args({"--audio", "c.wav", "--window-sec", "1"}), fake_services(script));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report_line(report),
              "{\"clip_sec\":1.5,\"device\":\"cpu\",\"final_matches\":true,\"flicker_rewrites\":0,"
              "\"keeps_up\":false,\"keeps_up_steps\":\"2/3\",\"lang\":\"en\","
              "\"latency_ms\":{\"avg\":366,\"max\":700,\"p50\":300,\"p95\":700},\"model\":\"m.bin\","
              "\"n_windows\":3,\"ok\":true,\"oneshot_final\":\"HELLO WORLD\",\"step_ms\":500,\"steps\":["
              "{\"committed_words\":0,\"end_sec\":0.5,\"hyp\":\"hello\",\"latency_ms\":300,\"win_sec\":0.5},"
              "{\"committed_words\":1,\"end_sec\":1.0,\"hyp\":\"hello world\",\"latency_ms\":700,\"win_sec\":1.0},"
              "{\"committed_words\":2,\"end_sec\":1.5,\"hyp\":\"Hello World\",\"latency_ms\":100,\"win_sec\":1.0}],"
              "\"streamed_final\":\"Hello World\",\"window_sec\":1.0}\n");
    // One state for warm-up, steps and one-shot; the language and layout options.
    ASSERT_EQ(script.calls.size(), 5u);
    for (const auto& call : script.calls) {
        EXPECT_EQ(call.state_id, 0);
        // No --lang was passed: the probe defaults to English, whereas the benchmark leaves the
        // language unset.
        EXPECT_EQ(call.options.language, "en");
        EXPECT_TRUE(call.options.single_segment);
        EXPECT_FALSE(call.options.word_timestamps);
    }
    // The warm-up and the one-shot decode take the whole clip, 1.5 x 16000 = 24000 samples, and
    // are not cut to the one-second window.
    EXPECT_EQ(script.calls.front().samples, 24000u);
    EXPECT_EQ(script.calls.back().samples, 24000u);
}

TEST(StreamProbe, OneStepClipEndsAtTheClipLength) {
    FakeScript script;
    // Both the clip and the step come to 4800 samples. If either were off by one through rounding,
    // a second step or a wrong end would appear.
    script.files["c.wav"] = wav_seconds(0.3);  // exactly one 300 ms step
    const auto report = stream_probe_report(probe_args({"--audio", "c.wav", "--step-ms", "300"}), fake_services(script));
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ((*report)["steps"].size(), 1u);
    EXPECT_EQ((*report)["n_windows"], 1);
    // The end of the step and the clip length must go through the same single-precision rounding,
    // or two equal lengths would print differently.
    EXPECT_EQ((*report)["steps"][0]["end_sec"], (*report)["clip_sec"]);
    EXPECT_NE(report_line(report).find("\"clip_sec\":0.30000001192092896"), std::string::npos);
    EXPECT_NE(report_line(report).find("\"end_sec\":0.30000001192092896"), std::string::npos);
}

TEST(StreamProbe, WordTimestampsStreamedMismatchAndOddWindows) {
    FakeScript script;
    script.files["c.wav"] = wav_seconds(1.0);
    // One second at the default step gives two steps, so the four texts are the warm-up, the two
    // steps and the one-shot.
    script.texts = {"warm", " one", " one two", " one two!"};
    const auto report = stream_probe_report(
        probe_args({"--audio", "c.wav", "--word-ts", "on", "--window-sec", "inf", "--lang", "auto"}),
        fake_services(script));
    ASSERT_TRUE(report) << report.error();
    // JSON has no infinity, and the library writes null for it. The closing brace is part of the
    // search because window_sec sorts last among the keys.
    EXPECT_NE(report_line(report).find("\"window_sec\":null}"), std::string::npos) << report_line(report);
    EXPECT_EQ((*report)["lang"], "auto");
    // Case is ignored in this comparison, as the full report above shows, but the exclamation mark
    // still counts as a difference.
    EXPECT_EQ((*report)["final_matches"], false);  // "one two" vs "one two!"
    EXPECT_EQ((*report)["keeps_up"], true);
    EXPECT_EQ((*report)["keeps_up_steps"], "2/2");
    for (const auto& call : script.calls) {
        // Asking for word timestamps also turns the single-segment layout off, in the warm-up and
        // one-shot as well as in the steps.
        EXPECT_TRUE(call.options.word_timestamps);
        EXPECT_FALSE(call.options.single_segment);
        // The report repeats "auto" as given, while the decoder gets no language.
        EXPECT_EQ(call.options.language, std::nullopt);
    }
}

TEST(StreamProbe, WithoutAudioDecodesTheBuiltInClip) {
    FakeScript script;
    // The samples are interleaved, so 16000 values are 8000 frames, one second. The decoder must
    // still see 16000 samples: the two channels become one and the rate is doubled to 16 kHz.
    std::vector<std::int16_t> stereo_8k(8000 * 2, 1000);  // 1 s of 8 kHz stereo
    script.builtin_clip = wav_pcm16(stereo_8k, 8000, 2);
    const auto report = stream_probe_report(probe_args(), fake_services(script));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["clip_sec"], 1.0);
    EXPECT_EQ(script.calls.front().samples, 16000u);
}

TEST(StreamProbe, WindowSamplesSaturate) {
    // The result is seconds times 16000. Converting a negative, NaN or infinite float straight to
    // an unsigned integer is undefined in C++, so such input has to be settled before the cast:
    // the first two give 0, and infinity gives the largest 32-bit value.
    EXPECT_EQ(window_samples(5.0f), 80000u);
    EXPECT_EQ(window_samples(0.3f), 4800u);
    EXPECT_EQ(window_samples(-1.0f), 0u);
    EXPECT_EQ(window_samples(std::nanf("")), 0u);
    EXPECT_EQ(window_samples(INFINITY), 4294967295u);
}

// Unlike the benchmark, the probe reads the WAV header, so a file of zeros fails for its missing
// tag and a well-formed file without samples has a message of its own.
TEST(StreamProbe, EveryFailureBecomesItsMessage) {
    struct Case {
        const char* name;
        std::function<void(FakeScript&)> setup;
        std::vector<std::string> args;
        std::string error;
    };
    const auto wav = wav_seconds(1.0);
    const auto audio = probe_args({"--audio", "c.wav"});
    // The one-second clip makes four decodes: 0 is the warm-up, 1 and 2 the steps, 3 the one-shot.
    // The number in "inference @" is where the step ends, 2 x 8000 = 16000, not the window length.
    // A zero window therefore reports 8000: the warm-up takes the whole clip and passes, and the
    // first step has nothing to decode.
    const std::vector<Case> cases = {
        {"unreadable", [](FakeScript&) {}, audio, "read audio c.wav: No such file or directory"},
        {"not a WAV", [](FakeScript& s) { s.files["c.wav"] = std::vector<std::uint8_t>(100, 0); }, audio,
         "Engine error: perf_test sample WAV header invalid: no RIFF tag found"},
        {"no samples", [](FakeScript& s) { s.files["c.wav"] = wav_pcm16({}, 16000, 1); }, audio,
         "Engine error: perf_test sample WAV decoded zero samples"},
        {"load", [&](FakeScript& s) { s.files["c.wav"] = wav; s.fail_load = "bad magic"; }, audio,
         "load model m.bin: bad magic"},
        {"state", [&](FakeScript& s) { s.files["c.wav"] = wav; s.fail_state = 0; }, audio,
         "create_state: scripted state failure"},
        {"warm-up", [&](FakeScript& s) { s.files["c.wav"] = wav; s.fail_decode = 0; }, audio,
         "warmup inference: scripted decode failure"},
        {"second step", [&](FakeScript& s) { s.files["c.wav"] = wav; s.fail_decode = 2; }, audio,
         "inference @ 16000 samples: scripted decode failure"},
        {"empty window", [&](FakeScript& s) { s.files["c.wav"] = wav; },
         probe_args({"--audio", "c.wav", "--window-sec", "0"}), "inference @ 8000 samples: no samples to decode"},
        {"one-shot", [&](FakeScript& s) { s.files["c.wav"] = wav; s.fail_decode = 3; }, audio,
         "oneshot inference: scripted decode failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScript script;
        c.setup(script);
        const auto report = stream_probe_report(c.args, fake_services(script));
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.error);
    }
}

TEST(StreamProbe, VulkanDeviceIsSetBeforeTheModelLoads) {
    FakeScript script;
    script.files["c.wav"] = wav_seconds(0.5);
    auto services = fake_services(script);
    // Keeps the scripted loader under another name, since the wrapper below replaces the member
    // and still has to call it.
    auto inner = services.load_model;
    services.load_model = [&](const std::string& p, const ModelOptions& o) {
        // The check runs inside the load because the records looked at after the run cannot show
        // which of the two came first.
        EXPECT_EQ(script.env.size(), 1u) << "the device must be chosen before the load";
        return inner(p, o);
    };
    const auto report = stream_probe_report(
        probe_args({"--audio", "c.wav", "--device", "vulkan:2", "--flash-attn", "on"}), services);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(script.env, (std::vector<std::pair<std::string, std::string>>{{"GGML_VK_VISIBLE_DEVICES", "2"}}));
    EXPECT_EQ(script.loads.at(0).second, (ModelOptions{true, true}));
    // The report keeps the device as it was typed, while the environment holds only the part after
    // the colon.
    EXPECT_EQ((*report)["device"], "vulkan:2");
}

}  // namespace
}  // namespace brimvale::headless
