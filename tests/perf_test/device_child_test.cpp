// The devices axis with GPUs: each GPU measured by a child process, here a
// stand-in script that answers as the benchmark child would (or would not),
// chosen by the Vulkan index of its device; and the clip file the children read.

#include "bench_fakes.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "perf_test/bench_clip.hpp"
#include "perf_test/device_bench.hpp"
#include "perf_test/perf_test.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>

#include <sys/stat.h>

namespace brimvale::testing {
namespace {

// Writes its arguments and pid beside itself, then behaves by the index in
// "vulkan:N": index 0 prints log lines then a report, index 1 nothing,
// index 2 a failure without text, index 3 an out-of-memory failure, and
// index 4 hangs.
constexpr const char* kChildScript = R"(#!/bin/sh
dir=$(dirname "$0")
index=${2#vulkan:}
printf '%s\n' "$@" > "$dir/args-$index"
stat -c '%a' "$6" > "$dir/clip-mode-$index"
echo $$ > "$dir/pid-$index"
case "$index" in
  0) echo "ggml_vulkan: Found 1 Vulkan devices:"
     echo "whisper_init_from_file_with_params_no_state: loading model"
     printf '  {"chars":11,"lang":"en","load_ms":12,"median_ms":120,"ok":true,"runs_ms":[100,120],"text":"Hello world"}\r\n' ;;
  1) ;;
  2) echo '{"ok":false}' ;;
  3) echo '{"error":"load model: ErrorOutOfDeviceMemory","ok":false}' ;;
  4) exec sleep 30 ;;
esac
)";

engine::inference::GpuDevice gpu(std::uint32_t n, std::optional<std::uint32_t> vulkan_index) {
    engine::inference::GpuDevice g;
    g.id = "10de:000" + std::to_string(n);
    g.name = "GPU " + std::to_string(n);
    g.is_discrete = n == 0;
    g.vulkan_index = vulkan_index;
    return g;
}

bool process_gone(const fs::path& pid_file) {
    const int pid = std::stoi(read_text(pid_file));
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<fs::path> clips_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("bv-bench-")) out.push_back(e.path());
    return out;
}

class DeviceChildTest : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        scripts_ = make_temp_dir("bench-child");
        const fs::path exe = scripts_ / "child.sh";
        std::ofstream(exe) << kChildScript;
        fs::permissions(exe, fs::perms::owner_all);
        fake_.exe = exe;
        fake_.child_timeout = std::chrono::seconds(3);
    }
    fs::path scripts_;
};

TEST_F(DeviceChildTest, EachChildAnswerBecomesItsRecordAndTheCpuIsMeasuredInProcess) {
    fake_.gpus = {gpu(0, 0), gpu(1, 1), gpu(2, 2), gpu(3, 3), gpu(4, 4), gpu(5, std::nullopt)};
    fake_.runs = {{250, "And so my fellow Americans"}};
    fake_.wire();
    ASSERT_TRUE(perf_test::run_perf_test(bench_, fake_.wired, Json::object()));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();

    const Json results = fake_.named("bv:perf_test_complete").at(0)["results"];
    ASSERT_EQ(results.size(), 7u);
    const Json& ok = results[0];
    EXPECT_EQ(ok["verdict"], "ok");
    EXPECT_EQ(ok["device_label"], "GPU 0");
    EXPECT_EQ(ok["device_id"], "10de:0000");
    EXPECT_EQ(ok["accelerator"], "gpu");
    EXPECT_EQ(ok["is_discrete"], true);
    EXPECT_EQ(ok["load_ms"], 12);
    EXPECT_EQ(ok["transcribe_ms"], 120);  // the child's own median
    EXPECT_EQ(ok["output_chars"], 11);
    EXPECT_EQ(ok["text"], "Hello world");
    EXPECT_EQ(ok["wer"], 1.0);  // neither word is in the reference

    std::vector<std::string> verdicts;
    for (const auto& r : results) verdicts.push_back(r["verdict"]);
    EXPECT_EQ(verdicts, (std::vector<std::string>{"ok", "bad_output", "transcribe_failed", "oom", "timeout",
                                                  "no_vulkan_index", "ok"}));
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(results[i]["load_ms"], 0) << i;
    EXPECT_EQ(results[6]["device_label"], "CPU");
    EXPECT_EQ(results[6]["transcribe_ms"], 250);
    // Every child record, failed ones too, is followed by "done"; the CPU
    // gets no warm-up.
    EXPECT_EQ(fake_.stages_of("GPU 1"), (std::vector<std::string>{"loading/0", "measuring/66", "done/100"}));
    EXPECT_EQ(fake_.stages_of("GPU 5"), (std::vector<std::string>{"loading/0", "done/100"}));
    EXPECT_EQ(fake_.stages_of("CPU"), (std::vector<std::string>{"loading/0", "measuring/66", "done/100"}));

    // The child's command line, in order; its clip readable by the user only.
    const std::string args = read_text(scripts_ / "args-0");
    const auto clip = args.substr(args.find("--audio\n") + 8, args.find("\n--runs") - args.find("--audio\n") - 8);
    EXPECT_EQ(args, "--perf-bench-device\nvulkan:0\n--model-path\n/models/ggml-base.bin\n--audio\n" + clip +
                        "\n--runs\n2\n--lang\nen\n--flash-attn\noff\n");
    EXPECT_EQ(fs::path(clip).parent_path(), fake_.temp);
    EXPECT_TRUE(fs::path(clip).filename().string().starts_with("bv-bench-1-"));
    EXPECT_EQ(read_text(scripts_ / "clip-mode-0"), "600\n");
    // The hanging child was killed at the bound, and the clip is gone.
    EXPECT_TRUE(process_gone(scripts_ / "pid-4"));
    EXPECT_TRUE(clips_in(fake_.temp).empty());
}

TEST_F(DeviceChildTest, WithoutAModelFileEveryGpuIsModelMissingAndTheCpuStillRuns) {
    fake_.gpus = {gpu(0, 0)};
    fake_.model_file.reset();
    fake_.wire();
    ASSERT_TRUE(perf_test::run_perf_test(bench_, fake_.wired, Json::object()));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();
    const Json results = fake_.named("bv:perf_test_complete").at(0)["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["verdict"], "model_missing");
    EXPECT_EQ(results[1]["verdict"], "ok");
    EXPECT_FALSE(fs::exists(scripts_ / "args-0"));
}

TEST_F(DeviceChildTest, ACancelDuringAChildKillsItAndKeepsTheEarlierRecords) {
    fake_.gpus = {gpu(0, 0), gpu(4, 4)};
    fake_.child_timeout = std::chrono::minutes(5);
    fake_.wire();
    ASSERT_TRUE(perf_test::run_perf_test(bench_, fake_.wired, Json::object()));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(scripts_ / "pid-4") && !read_text(scripts_ / "pid-4").empty(); }));
    EXPECT_EQ(perf_test::cancel_perf_test(bench_), (Json{{"status", "cancel_requested"}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();

    const auto cancelled = fake_.named("bv:perf_test_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    ASSERT_EQ(cancelled[0]["partial_results"].size(), 1u);
    EXPECT_EQ(cancelled[0]["partial_results"][0]["device_label"], "GPU 0");
    EXPECT_TRUE(fake_.named("bv:perf_test_complete").empty());
    EXPECT_TRUE(process_gone(scripts_ / "pid-4"));
    EXPECT_TRUE(clips_in(fake_.temp).empty());
    EXPECT_FALSE(bench_.running());
}

TEST(BenchChildReport, TheFirstJsonLineIsRead) {
    struct Case {
        const char* output;
        bool ok;
        std::uint64_t median;
        std::string error;
        bool bad;
    };
    const std::vector<Case> cases = {
        {"log\n  {\"ok\":true,\"median_ms\":7,\"load_ms\":\"x\"}\r\n{\"ok\":false}\n", true, 7, "", false},
        {"", false, 0, "", true},
        {"no json here\n", false, 0, "", true},
        {"{broken\n", false, 0, "", true},
        {"{\"ok\":\"true\"}", false, 0, "child_failed", false},
        {"{\"ok\":false,\"error\":\"boom\"}", false, 0, "boom", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto report = perf_test::read_child_report(c.output);
        EXPECT_EQ(report.ok, c.ok);
        EXPECT_EQ(report.median_ms, c.median);
        EXPECT_EQ(report.load_ms, 0u);
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(!report.parse_error.empty(), c.bad);
    }
}

TEST(BenchClip, UniqueNamesReadableByTheUserOnly) {
    const std::vector<float> samples = {0.5f, -1.5f, 1.0f};
    const auto expected = engine::wav::encode_wav_pcm16(samples);
    ASSERT_TRUE(expected);
    // Two clips of the same test never share a name (the generation alone
    // repeats in every process); the user alone may read them.
    const fs::path dir = make_temp_dir("bench-clip");
    const auto a = perf_test::write_bench_clip(dir, 9, samples);
    const auto b = perf_test::write_bench_clip(dir, 9, samples);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->filename().string().starts_with("bv-bench-9-"));
    struct stat st {};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(*a), *expected);
    EXPECT_FALSE(perf_test::write_bench_clip(dir / "absent", 9, samples));
}

}  // namespace
}  // namespace brimvale::testing
