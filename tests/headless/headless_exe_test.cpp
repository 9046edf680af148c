// The real executable in its two headless modes, with the tiny Whisper
// fixture model (it transcribes any audio as " Hello world.") and the espeak
// speech fixture.

#include "startup/child_process.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The build has to define these macros as string literals; the constexpr pointers below would not
// compile with anything else.
const fs::path kExe = BRIMVALE_EXE;
constexpr const char* kModel = BRIMVALE_TINY_WHISPER_MODEL;
constexpr const char* kModelText = BRIMVALE_TINY_WHISPER_TEXT;
constexpr const char* kSpeech = BRIMVALE_SPEECH_WAV;

// What one run of the executable leaves behind. An empty code equals no number, so the tests'
// comparisons with 0 or 1 fail for it. sandbox_empty starts as false, so it has to be earned by
// the check in run_exe.
struct Outcome {
    std::optional<int> code;
    std::string out;
    std::string err;
    bool sandbox_empty = false;
};

// Runs the executable in a bare environment whose home and XDG folders lie in
// an empty sandbox, which must still be empty afterwards.
Outcome run_exe(const std::vector<std::string>& args) {
    const fs::path sandbox = make_temp_dir("headless");
    // A folder of its own, because anything written there would otherwise make the sandbox look
    // used.
    const fs::path out_dir = make_temp_dir("headless-out");
    // The home and XDG folders are named but not created. If the executable creates even one of
    // them, the sandbox is no longer empty.
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (sandbox / "home").string()},
        {"XDG_CONFIG_HOME", (sandbox / "config").string()},
        {"XDG_CACHE_HOME", (sandbox / "cache").string()},
        {"XDG_DATA_HOME", (sandbox / "data").string()},
        {"LANG", "C.UTF-8"},
    };
    ChildProcess child(kExe, args, env, out_dir);
    Outcome o;
    // The wait comes before the output and the sandbox are read, so that they show the state after
    // the run.
    o.code = child.wait(240s);
    o.out = child.out();
    o.err = child.err();
    o.sandbox_empty = fs::is_empty(sandbox);
    return o;
}

// Exactly one line of compact JSON with its keys in ascending order.
Json parse_line(const std::string& out) {
    // Needed on its own: for an empty string find() returns npos and size() - 1 wraps around to
    // the same value, so the next check would pass.
    EXPECT_FALSE(out.empty());
    // The first newline must also be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    const Json j = Json::parse(out);
    // The JSON library keeps object keys sorted and dump() adds no spaces. Equal bytes therefore
    // prove that the executable wrote the same compact form.
    EXPECT_EQ(j.dump() + "\n", out) << "compact, keys sorted";
    return j;
}

// Returned in ascending order whatever the order in the input, so the expected lists below must be
// sorted too.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> k;
    for (const auto& [key, _] : j.items()) k.push_back(key);
    return k;
}

fs::path file_of_size(std::size_t n) {
    const fs::path p = make_temp_dir("headless-audio") / ("clip-" + std::to_string(n) + ".wav");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. The filler is not a valid WAV header.
    std::ofstream(p, std::ios::binary) << std::string(n, '\x01');
    return p;
}

// Failures found in the arguments, the audio and the model all have to end the same way: code 1,
// one JSON line on standard output and an untouched sandbox.
TEST(HeadlessExecutable, BenchChildErrorsEndWithCodeOne) {
    // 44 bytes is the size of a plain WAV header and counts as too short. With 45 the length check
    // passes, but the single byte left over is half a 16-bit sample, so the PCM comes out empty.
    const std::string short_file = file_of_size(44).string();
    const std::string one_byte = file_of_size(45).string();
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The audio rows name m.bin, which the test does not create. Their errors can appear only if
    // the audio is checked before the model is loaded.
    const std::vector<Case> cases = {
        {{"--perf-bench-device", "gpu", "--model-path", "m.bin", "--audio", "a.wav"},
         "unknown device 'gpu' (expected cpu|vulkan:IDX)"},
        {{"--perf-bench-device", "vulkan:x", "--model-path", "m.bin", "--audio", "a.wav"},
         "bad vulkan device index 'x'"},
        {{"--perf-bench-device", "cpu", "--audio", "a.wav"}, "missing --model-path"},
        {{"--perf-bench-device", "cpu", "--model-path", "m.bin", "--audio", short_file},
         "audio file too short: " + short_file},
        {{"--perf-bench-device", "cpu", "--model-path", "m.bin", "--audio", one_byte}, "audio decoded to empty PCM"},
        {{"--perf-bench-device", "cpu", "--model-path", "/nonexistent/m.bin", "--audio", kSpeech},
         "load model /nonexistent/m.bin: failed to load the whisper model file"},
        // The benchmark flag is looked for first.
        {{"--perf-stream-probe", "--perf-bench-device", "gpu"}, "unknown device 'gpu' (expected cpu|vulkan:IDX)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Outcome o = run_exe(c.args);
        EXPECT_EQ(o.code, 1) << o.err;
        // Compared byte for byte, so "error" has to come before "ok" and no other key may appear.
        EXPECT_EQ(o.out, Json({{"error", c.error}, {"ok", false}}).dump() + "\n");
        EXPECT_TRUE(o.sandbox_empty);
    }
}

TEST(HeadlessExecutable, BenchChildOnTheCpuReportsTimingsAndText) {
    // Three runs are requested because an odd count has a single middle value, which makes the
    // median easy to check.
    const Outcome o = run_exe({"--perf-bench-device", "cpu", "--model-path", kModel, "--audio", kSpeech, "--runs", "3"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const Json report = parse_line(o.out);
    EXPECT_EQ(keys(report),
              (std::vector<std::string>{"chars", "lang", "load_ms", "median_ms", "ok", "runs_ms", "text"}));
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["lang"], "auto");
    EXPECT_EQ(report["text"], kModelText);  // untrimmed
    // The length in bytes, as std::string counts it, including the whitespace that is left on the
    // text.
    EXPECT_EQ(report["chars"], std::string(kModelText).size());
    EXPECT_TRUE(report["load_ms"].is_number_unsigned());
    ASSERT_EQ(report["runs_ms"].size(), 3u);
    auto runs = report["runs_ms"].get<std::vector<std::uint64_t>>();
    // The runs are reported unsorted, so they are sorted here first. Of three values, runs[1] is
    // then the median: 12, 10, 11 gives 11.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(report["median_ms"], runs[1]);
    EXPECT_TRUE(o.sandbox_empty);
}

// Every window of the fixture model gives the same text, so the streamed result, the one-shot
// result and the number of committed words can be predicted. The latencies cannot, and are only
// checked against each other.
TEST(HeadlessExecutable, StreamProbeOnAShortClipReportsEveryField) {
    const Outcome o = run_exe({"--perf-stream-probe", "--model-path", kModel, "--audio", kSpeech, "--step-ms", "1000",
                               "--window-sec", "2"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const Json report = parse_line(o.out);
    EXPECT_EQ(keys(report), (std::vector<std::string>{"clip_sec", "device", "final_matches", "flicker_rewrites",
                                                      "keeps_up", "keeps_up_steps", "lang", "latency_ms", "model",
                                                      "n_windows", "ok", "oneshot_final", "step_ms", "steps",
                                                      "streamed_final", "window_sec"}));
    EXPECT_EQ(report["device"], "cpu");
    EXPECT_EQ(report["lang"], "en");
    EXPECT_EQ(report["model"], kModel);
    EXPECT_EQ(report["step_ms"], 1000);
    EXPECT_EQ(report["window_sec"], 2.0);
    EXPECT_EQ(report["oneshot_final"], "Hello world.");
    EXPECT_EQ(report["streamed_final"], "Hello world.");
    EXPECT_EQ(report["final_matches"], true);
    EXPECT_EQ(report["flicker_rewrites"], 0);
    const double clip = report["clip_sec"].get<double>();
    // One step per second, plus a last one for the remainder: a clip of 2.3 s has steps ending at
    // 1, 2 and 2.3, so 3. A clip of exactly 2 s has 2.
    const auto n = static_cast<std::size_t>(std::ceil(clip));
    EXPECT_EQ(report["n_windows"], n);
    // Stops here if the count is wrong, since the steps are indexed below.
    ASSERT_EQ(report["steps"].size(), n);
    for (const auto& step : report["steps"]) {
        EXPECT_EQ(keys(step), (std::vector<std::string>{"committed_words", "end_sec", "hyp", "latency_ms", "win_sec"}));
        EXPECT_EQ(step["hyp"], "Hello world.");
        // A window never covers more than the 2 s asked for, however long the clip has become.
        EXPECT_LE(step["win_sec"].get<double>(), 2.0);
    }
    // Words are committed once two successive hypotheses agree. The first step has no predecessor,
    // so 0; the second repeats "Hello world.", so both words count. This needs a fixture longer
    // than one second.
    EXPECT_EQ(report["steps"][0]["committed_words"], 0);
    EXPECT_EQ(report["steps"][1]["committed_words"], 2);
    EXPECT_EQ(report["steps"].back()["end_sec"], report["clip_sec"]);
    std::size_t in_time = 0;
    std::uint64_t max = 0;
    for (const auto& step : report["steps"]) {
        const auto latency = step["latency_ms"].get<std::uint64_t>();
        // Strictly less: a step that takes the full 1000 ms is already late.
        in_time += latency < 1000 ? 1 : 0;
        max = std::max(max, latency);
    }
    EXPECT_EQ(report["keeps_up_steps"], std::to_string(in_time) + "/" + std::to_string(n));
    // The slowest step decides: a single late one makes keeps_up false, even if the others were in
    // time.
    EXPECT_EQ(report["keeps_up"], max < 1000);
    EXPECT_EQ(report["latency_ms"]["max"], max);
    EXPECT_TRUE(o.sandbox_empty);
}

TEST(HeadlessExecutable, StreamProbeWithoutAudioUsesTheBuiltInClip) {
    // Neither audio nor window length is given, so the built-in clip and the 5 s default window
    // apply.
    const Outcome o = run_exe({"--perf-stream-probe", "--model-path", kModel, "--step-ms", "6000", "--lang", "auto"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const Json report = parse_line(o.out);
    EXPECT_EQ(report["clip_sec"], 11.0);
    EXPECT_EQ(report["n_windows"], 2);  // 6 s, then the clip's end
    EXPECT_EQ(report["steps"].back()["end_sec"], 11.0);
    // The default window limits the last step: 5 s of audio, not the 11 s heard so far or the 5 s
    // step remainder by chance of its own length.
    EXPECT_EQ(report["steps"].back()["win_sec"], 5.0);
    EXPECT_EQ(report["lang"], "auto");
    EXPECT_TRUE(o.sandbox_empty);
}

// Argument and file errors of the probe must look exactly like those of the benchmark child: the
// same two keys, the same exit code.
TEST(HeadlessExecutable, StreamProbeErrors) {
    // The last row uses a valid model and a path that does not exist, and expects the system's own
    // error text after the path.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--perf-stream-probe"}, "missing --model-path"},
        {{"--perf-stream-probe", "--model-path", kModel, "--device", "vulkan:"}, "bad vulkan device index ''"},
        {{"--perf-stream-probe", "--model-path", kModel, "--audio", "/nonexistent/c.wav"},
         "read audio /nonexistent/c.wav: No such file or directory"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(error);
        const Outcome o = run_exe(args);
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_EQ(o.out, Json({{"error", error}, {"ok", false}}).dump() + "\n");
    }
}

}  // namespace
}  // namespace brimvale::testing
