// The performance test's commands and its models and devices axes over fake
// model residency and a scripted recogniser: refusals, records, progress,
// the restore after every ending, and the roll-back of a task that ends
// abnormally.

#include "bench_fakes.hpp"
#include "perf_test/bench_records.hpp"
#include "perf_test/perf_test.hpp"

#include <gtest/gtest.h>

#include <poll.h>

namespace brimvale::testing {
namespace {

using perf_test::run_perf_test;

// Each case must be refused before any task starts, so the loop reads the answer directly and
// joins nothing. The fields are changed after wire() has run, which works because the wired
// services read `loading` and `audio_idle` from the fake at each call.
TEST_F(BenchTest, RefusalsAreEngineErrorsAndLeaveNoTestRunning) {
    struct Case {
        const char* name;
        Json params;
        std::function<void()> arrange;
        std::string error;
        ErrorCode code;
    };
    // The three models cases share one error text. Ids that are not strings are dropped before the
    // list is checked, so {1, 2} counts as empty. In a mixed list only the strings are measured,
    // as the models axis test below shows with its 7.
    const std::vector<Case> cases = {
        {"a model still loads", Json::object(), [&] { fake_.locked([&] { fake_.loading = true; }); },
         "Engine error: Cannot start bench while a model is still loading", ErrorCode::Busy},
        {"a recording runs", Json::object(), [&] { fake_.locked([&] { fake_.audio_idle = false; }); },
         "Engine error: Cannot start bench while a recording or transcription is in progress", ErrorCode::Busy},
        {"models without ids",
         {{"mode", "models"}},
         [] {},
         "Engine error: perf_test mode='models' requires non-empty 'model_ids' array",
         ErrorCode::InvalidArgument},
        {"models with an empty list",
         {{"mode", "models"}, {"model_ids", Json::array()}},
         [] {},
         "Engine error: perf_test mode='models' requires non-empty 'model_ids' array",
         ErrorCode::InvalidArgument},
        {"models with no string ids",
         {{"mode", "models"}, {"model_ids", {1, 2}}},
         [] {},
         "Engine error: perf_test mode='models' requires non-empty 'model_ids' array",
         ErrorCode::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags go back to idle first, so each case has at most one reason to be refused. The
        // arrange step runs after this lock is released: the mutex is not recursive, and a nested
        // locked() would block.
        fake_.locked([&] {
            fake_.loading = false;
            fake_.audio_idle = true;
        });
        c.arrange();
        const auto answer = run_perf_test(bench_, fake_.wired, c.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), c.error);
        EXPECT_EQ(answer.error().code(), c.code);
        // A refusal must not keep the running mark. If one did, the cancel after the loop would
        // answer "cancel_requested" instead of "no_bench_running".
        EXPECT_FALSE(bench_.running());
    }
    EXPECT_EQ(perf_test::cancel_perf_test(bench_), (Json{{"status", "no_bench_running"}}));
    EXPECT_TRUE(fake_.events().empty());

    // A second start while one runs is refused and the flag stays set.
    ASSERT_TRUE(bench_.try_mark_running());
    // The mark was taken by hand with no task behind it, so this start meets a running test
    // without any race against a real one ending.
    const auto second = run_perf_test(bench_, fake_.wired, Json::object());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Engine error: perf_test bench is already running");
    EXPECT_EQ(second.error().reason(), AppErrorReason::BenchRunning);
    EXPECT_TRUE(bench_.running());
    // Cancel answers from the running mark alone. No task is there to hear the request, and the
    // answer is still "cancel_requested".
    EXPECT_EQ(perf_test::cancel_perf_test(bench_), (Json{{"status", "cancel_requested"}}));
}

// Two states share nothing: a test running on another state neither refuses
// this one's start nor answers this one's cancel, and this test's start, its
// cancel flag and its end leave the other's flag, generation and subscribers
// as they were.
TEST_F(BenchTest, ATestOnAnotherStateIsNeitherRefusedNorTouched) {
    // `other` is marked running and its cancel flag is set before the subscription is taken, so
    // that set counts as seen. Any later change the subscription reports must then come from a new
    // set on `other`.
    runtime::BenchState other;
    ASSERT_TRUE(other.try_mark_running());
    other.set_cancel(true);
    runtime::CancelSubscription other_cancel = other.subscribe_cancel();
    EXPECT_EQ(perf_test::cancel_perf_test(bench_), (Json{{"status", "no_bench_running"}}));

    const auto answer = run_perf_test(bench_, fake_.wired, {{"mode", "models"}, {"model_ids", {"base"}}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"status", "started"}, {"generation", 1}}));
    // The wait is bounded, while join() is not, so a task that never reports fails here first. The
    // event does not prove that the task's thread has ended. The join does, and the checks after
    // it read a settled state.
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();
    EXPECT_EQ(fake_.named("bv:perf_test_complete").size(), 1u) << "another state's cancel flag ended this test";
    EXPECT_FALSE(bench_.running());

    EXPECT_TRUE(other.running()) << "this test's end cleared another state's flag";
    // Marking a state as running does not advance its generation: `other` is marked and still at
    // 0, while the real start above answered generation 1.
    EXPECT_EQ(other.generation(), 0u);
    EXPECT_TRUE(other.cancel_value()) << "this test's start reset another state's cancel flag";
    // The value check alone would miss a reset followed by a new set. The subscription reports
    // sets, not values.
    EXPECT_FALSE(other_cancel.changed());
    EXPECT_EQ(perf_test::cancel_perf_test(other), (Json{{"status", "cancel_requested"}}));
    // The flag was already true before this cancel, and the subscriber still sees a change,
    // because setting the same value again counts.
    EXPECT_TRUE(other_cancel.changed());
}

// The script holds two runs for each model that loads: 101 and 104 ms go to "base", 50 and 40 ms
// to "tiny". The warm-up goes through its own service and takes no scripted run. "missing" takes
// none either, so the order of the script must follow the order of the ids.
TEST_F(BenchTest, ModelsAxisMeasuresEachIdAndRestoresTheUsersModel) {
    fake_.installed = {"base", "tiny"};
    fake_.runs = {{101, "And so, my fellow Americans!"}, {104, "and so my fellow americans"},
                  {50, "x"},                              {40, "ask not"}};
    const std::string settings_before = read_text(data_paths::settings_path());

    // The number 7 is dropped and the three strings stay in order, which gives three records and a
    // `device_total` of 3. "missing" is a valid request that fails later, in its own record.
    const auto answer =
        run_perf_test(bench_, fake_.wired, {{"mode", "models"}, {"model_ids", {"base", 7, "missing", "tiny"}}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"status", "started"}, {"generation", 1}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();

    const auto complete = fake_.named("bv:perf_test_complete");
    ASSERT_EQ(complete.size(), 1u);
    const Json& results = complete[0]["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(complete[0]["axis"], "models");
    EXPECT_EQ(complete[0]["service"], "whisper-cpp");
    EXPECT_EQ(complete[0]["device_label"], "GPU (auto)");
    // The built-in clip has 176000 samples, the count checked further down, and at 16000 samples a
    // second that is 11 seconds.
    EXPECT_EQ(complete[0]["audio_duration_sec"], 11.0);

    const Json& base = results[0];
    EXPECT_EQ(base["model_id"], "base");
    EXPECT_EQ(base["verdict"], "ok");
    EXPECT_EQ(base["transcribe_ms"], 102);  // (101 + 104) / 2, fraction dropped
    // The record keeps the text of the last run, not the first. The first text has 28 characters
    // with its comma and exclamation mark, and the second has the 26 expected below.
    EXPECT_EQ(base["text"], "and so my fellow americans");
    EXPECT_EQ(base["output_chars"], 26);
    ASSERT_TRUE(base["wer"].is_number());
    EXPECT_NEAR(base["wer"].get<double>(), 17.0 / 22.0, 1e-6);  // 5 of 22 words, 17 deletions
    // The real-time factor is the median in seconds over the clip's length, taken from the
    // truncated 102 ms rather than 102.5.
    EXPECT_NEAR(base["rtf"].get<double>(), 0.102 / 11.0, 1e-6);
    // The JSON object iterates its keys in sorted order, so the expected list is alphabetical.
    // Comparing the whole list makes an added field fail as well as a lost one.
    std::vector<std::string> keys;
    for (const auto& [key, _] : base.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accelerator", "audio_duration_sec", "axis", "device_id", "device_label",
                                              "is_discrete", "load_ms", "model_id", "output_chars", "rtf", "text",
                                              "transcribe_ms", "verdict", "wer"}));

    // An id without files of its own is not loaded (the auto-load would put
    // another installed model in its place and store it as the user's).
    EXPECT_EQ(results[1]["model_id"], "missing");
    EXPECT_EQ(results[1]["verdict"], "load_failed");
    // A record that failed keeps `transcribe_ms` as null but leaves the `text` key out, so a
    // reader has to test for the key before using it.
    EXPECT_TRUE(results[1]["transcribe_ms"].is_null());
    EXPECT_FALSE(results[1].contains("text"));
    EXPECT_EQ(results[2]["model_id"], "tiny");
    EXPECT_EQ(results[2]["transcribe_ms"], 45);

    // Here the progress events carry the model id in `device_label`, although the complete event
    // uses that key for the device. The percentages belong to the stages and are not counted:
    // "measuring" is 66 on the devices axis too, where no warm-up comes before it.
    EXPECT_EQ(fake_.stages_of("base"),
              (std::vector<std::string>{"loading/0", "warmup/33", "measuring/66", "done/100"}));
    EXPECT_EQ(fake_.stages_of("missing"), (std::vector<std::string>{"loading/0"}));
    const auto progress = fake_.named("bv:perf_test_progress");
    EXPECT_EQ(progress.front()["device_total"], 3);
    // `device_index` counts from zero, so the last of three ids has index 2. The failed id still
    // takes up index 1.
    EXPECT_EQ(progress.back()["device_index"], 2);

    // The clip is recognised in its own language: recognition reads
    // transcribe_language, which the user set to "ru".
    for (const auto& run : fake_.locked([&] { return fake_.run_settings; })) {
        EXPECT_EQ(run["transcribe_language"], "en");
        EXPECT_EQ(run["samples"], 176000);
    }
    // Restored: no override left, the user's model loaded last, settings.json untouched.
    EXPECT_FALSE(fake_.locked([&] { return fake_.persisted_another_model; }));
    // The last "base" is the restore. The absence of "missing" shows that its files were checked
    // before any load was tried.
    EXPECT_EQ(fake_.locked([&] { return fake_.loads; }), (std::vector<std::string>{"base", "tiny", "base"}));
    EXPECT_EQ(fake_.locked([&] { return fake_.slot; }), "base");
    for (const char* key : {"model_size", "language", "transcribe_language", "custom_words"})
        EXPECT_EQ(settings_cache::get(key), user_settings_[key]) << key;
    // The cache and the file are compared separately. An override can sit in the cache without
    // touching the file, and a stored setting would show up here.
    EXPECT_EQ(read_text(data_paths::settings_path()), settings_before);
    EXPECT_FALSE(bench_.running());
    const auto all = fake_.events();
    // The order matters to a listener: the results come just before "ready", so whoever waits for
    // "ready" already has them.
    EXPECT_EQ(all.back().first, "bv:perf_test_ready");
    EXPECT_EQ(all[all.size() - 2].first, "bv:perf_test_complete");
}

// Each model meets a different failure, and the test goes on to the next one. "base" and "large"
// fail with memory texts, "tiny" with a plain error, and "small" throws while loading, which
// becomes "load_panic" instead of ending the task.
TEST_F(BenchTest, ModelsAxisFailureRecordsAndTheirCodes) {
    fake_.installed = {"base", "tiny", "small", "large"};
    fake_.load_throws = {"small"};
    fake_.runs = {{10, std::nullopt, "CUDA error: out of MEMORY"},
                  {10, std::nullopt, "decoder failed"},
                  {10, std::nullopt, "ggml_allocate failed"}};
    ASSERT_TRUE(
        run_perf_test(bench_, fake_.wired, {{"mode", "models"}, {"model_ids", {"base", "tiny", "small", "large"}}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();
    const Json results = fake_.named("bv:perf_test_complete").at(0)["results"];
    std::vector<std::string> verdicts;
    for (const auto& r : results) verdicts.push_back(r["verdict"]);
    EXPECT_EQ(verdicts, (std::vector<std::string>{"oom", "transcribe_failed", "load_panic", "oom"}));
    // A failed run ends that model's runs; no "done" follows a failure.
    EXPECT_EQ(fake_.stages_of("tiny"), (std::vector<std::string>{"loading/0", "warmup/33", "measuring/66"}));
    // One run each for "base", "tiny" and "large", and none for "small". If "base" had gone on to
    // a second run, it would have taken the failure scripted for "tiny", and the verdicts would
    // shift.
    EXPECT_EQ(fake_.locked([&] { return fake_.run_settings.size(); }), 3u);
}

TEST_F(BenchTest, CancelBetweenModelsReportsTheEarlierRecordsAfterTheRestore) {
    fake_.installed = {"base", "tiny"};
    // The second run of the first model asks for the cancel.
    fake_.runs = {{10, "one"}, {10, "two"}};
    perf_test::BenchServices services = fake_.services();
    // The fake's function is copied out before the member is replaced. The wrapper holds that
    // copy, so it reaches the fake and does not call itself.
    auto transcribe = services.transcribe;
    int calls = 0;
    services.transcribe = [&, transcribe](service::Service s, engine::audio::SharedAudio a, const SettingsSnapshot& c) {
        // The cancel arrives as the second run begins, and the run is then passed on and finishes
        // normally. The test therefore shows what happens to a model that was nearly done when the
        // cancel came.
        if (++calls == 2) {
            EXPECT_EQ(perf_test::cancel_perf_test(bench_), (Json{{"status", "cancel_requested"}}));
        }
        return transcribe(s, std::move(a), c);
    };
    ASSERT_TRUE(run_perf_test(bench_, services, {{"mode", "models"}, {"model_ids", {"base", "tiny"}}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();
    const auto cancelled = fake_.named("bv:perf_test_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    // "base" completed its second run after the cancel, so its record is kept. The cancel takes
    // effect before "tiny" reports even its loading stage.
    ASSERT_EQ(cancelled[0]["partial_results"].size(), 1u);
    EXPECT_EQ(cancelled[0]["partial_results"][0]["model_id"], "base");
    EXPECT_TRUE(fake_.stages_of("tiny").empty());
    EXPECT_TRUE(fake_.named("bv:perf_test_complete").empty());
    EXPECT_EQ(fake_.locked([&] { return fake_.slot; }), "base");
    EXPECT_EQ(settings_cache::get("model_size"), user_settings_["model_size"]);
}

// An exception from the recogniser is not turned into a record, unlike an error it returns or an
// exception from a load. It ends the whole task, and the fake's spawn swallows it after the
// roll-back.
TEST_F(BenchTest, ATaskThatEndsAbnormallyRollsBackAndFreesDictation) {
    fake_.installed = {"base", "tiny"};
    fake_.runs = {{10, std::nullopt, "", true}};
    ASSERT_TRUE(run_perf_test(bench_, fake_.wired, {{"mode", "models"}, {"model_ids", {"tiny"}}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_rolled_back"));
    fake_.join();
    // The event names the user's model that was put back, "base", and not "tiny", which was being
    // measured when the task ended. It takes the place of "ready", so a listener has to handle
    // both endings.
    EXPECT_EQ(fake_.named("bv:perf_test_rolled_back").at(0),
              (Json{{"service", "whisper-cpp"}, {"model_id", "base"}}));
    EXPECT_TRUE(fake_.named("bv:perf_test_ready").empty());
    // The flag does not stay set: dictation is allowed again.
    EXPECT_FALSE(bench_.running());
    EXPECT_EQ(fake_.locked([&] { return fake_.slot; }), "base");
    EXPECT_EQ(settings_cache::get("model_size"), user_settings_["model_size"]);
    // The clip's own language was in force during the run, so the user's "ru" here shows that the
    // roll-back removes overrides as well as reloading the model.
    EXPECT_EQ(settings_cache::get("transcribe_language"), user_settings_["transcribe_language"]);
}

// The models axis names the device each run used: a GPU-or-CPU setting whose
// loaded model runs on the CPU is labelled "CPU", not "GPU (auto)".
TEST_F(BenchTest, ModelsAxisLabelsTheDeviceTheRunUsed) {
    struct Case {
        const char* name;
        const char* accelerator;
        std::optional<bool> on_gpu;
        const char* label;
    };
    // The label is "CPU" when the setting says cpu or when the engine reports that the model is
    // not on the GPU. An unknown answer falls back to the setting. In the last case the cpu
    // setting wins even over a report of true.
    const std::vector<Case> cases = {
        {"auto, ran on the CPU", "auto", false, "CPU"},
        {"gpu, fell back to the CPU", "gpu", false, "CPU"},
        {"auto, ran on the GPU", "auto", true, "GPU (auto)"},
        {"auto, not known", "auto", std::nullopt, "GPU (auto)"},
        {"cpu", "cpu", true, "CPU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json settings = user_settings_;
        settings["whisper_accelerator"] = c.accelerator;
        write_user_settings(settings);
        fake_.locked([&] { fake_.on_gpu = c.on_gpu; });
        // The fake keeps its events across the cases, so each case waits for one more than it
        // found. The count of complete events also serves for "ready", because each earlier case
        // emitted one of both.
        const std::size_t before = fake_.named("bv:perf_test_complete").size();
        // No runs are scripted, so the fake answers "hello world" without moving its clock. Only
        // the labels matter here, and "missing" fails because "base" alone is installed.
        ASSERT_TRUE(run_perf_test(bench_, fake_.wired, {{"mode", "models"}, {"model_ids", {"base", "missing"}}}));
        ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready", before + 1));
        fake_.join();
        const auto all = fake_.named("bv:perf_test_complete");
        ASSERT_EQ(all.size(), before + 1);
        const std::vector<Json> complete = {all.back()};
        const Json& results = complete[0]["results"];
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0]["device_label"], c.label);
        EXPECT_EQ(results[0]["accelerator"], c.accelerator) << "the record keeps the setting it ran with";
        EXPECT_EQ(complete[0]["device_label"], c.label);
        // A model that never loaded ran nowhere: it keeps the label the settings give.
        EXPECT_EQ(results[1]["verdict"], "load_failed");
        EXPECT_EQ(results[1]["device_label"], std::string(c.accelerator) == "cpu" ? "CPU" : "GPU (auto)");
    }
}

// The CPU is measured once, where the models axis measures each model twice. A second run would
// find the script empty, take 0 ms on the fake's clock and pull the median of 300 down to 150.
TEST_F(BenchTest, DevicesAxisWithoutGpusMeasuresTheCpuOnceWithoutWarmup) {
    fake_.runs = {{300, "And so my fellow Americans"}};
    ASSERT_TRUE(run_perf_test(bench_, fake_.wired, {{"mode", "devics"}}));  // any other mode is the devices axis
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();
    const auto complete = fake_.named("bv:perf_test_complete").at(0);
    EXPECT_EQ(complete["axis"], "devices");
    EXPECT_EQ(complete["model_id"], "base");
    ASSERT_EQ(complete["results"].size(), 1u);
    const Json& cpu = complete["results"][0];
    EXPECT_EQ(cpu["device_label"], "CPU");
    EXPECT_EQ(cpu["device_id"], "auto");
    EXPECT_EQ(cpu["accelerator"], "cpu");
    EXPECT_EQ(cpu["is_discrete"], false);
    EXPECT_EQ(cpu["transcribe_ms"], 300);
    EXPECT_EQ(cpu["verdict"], "ok");
    EXPECT_EQ(fake_.stages_of("CPU"), (std::vector<std::string>{"loading/0", "measuring/66", "done/100"}));
    EXPECT_EQ(fake_.locked([&] { return fake_.warmups; }), 0u);
    const auto runs = fake_.locked([&] { return fake_.run_settings; });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["whisper_accelerator"], "cpu");
    EXPECT_EQ(settings_cache::get("whisper_accelerator"), user_settings_["whisper_accelerator"]);
    // The user has no such key, so the restore must leave it absent. A leftover override, even one
    // equal to a default, would give it a value.
    EXPECT_FALSE(settings_cache::get("ort_accelerator").has_value());
}

TEST_F(BenchTest, AUsersFileHasNoReferenceAndSetsNoLanguage) {
    const fs::path wav = data_root() / "mine.wav";
    {
        std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                           16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0,
                                           2,   0,   16,  0,   'd', 'a', 't', 'a', 4, 0, 0, 0, 0, 0x40, 0, 0x40};
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the test is started on it.
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    ASSERT_TRUE(run_perf_test(bench_, fake_.wired, {{"audio_path", wav.string()}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready"));
    fake_.join();
    const Json cpu = fake_.named("bv:perf_test_complete").at(0)["results"][0];
    // The word error rate needs a reference text, and only the built-in clip has one. For a user's
    // file the field is null instead of 0, which would read as a perfect result.
    EXPECT_TRUE(cpu["wer"].is_null());
    EXPECT_EQ(fake_.locked([&] { return fake_.run_settings; }).at(0)["transcribe_language"], "ru");

    // The start is accepted although the file is absent, because the audio is read inside the
    // task. The failure arrives as an event, and "ready" still follows, here for the second time.
    ASSERT_TRUE(run_perf_test(bench_, fake_.wired, {{"audio_path", (data_root() / "absent.wav").string()}}));
    ASSERT_TRUE(fake_.wait_for("bv:perf_test_ready", 2));
    fake_.join();
    EXPECT_EQ(fake_.named("bv:perf_test_error").at(0),
              (Json{{"error", "Engine error: perf_test: failed to read audio " + (data_root() / "absent.wav").string() +
                                  ": No such file or directory"},
                    {"code", "internal"}}));
}

TEST_F(BenchTest, LargestRecordingIsTheBiggestLowerCaseWav) {
    const Json none = {{"path", nullptr}, {"size_bytes", 0}, {"duration_sec", 0.0}};
    const fs::path dir = data_paths::recordings_dir();
    fs::remove_all(dir);
    EXPECT_EQ(perf_test::find_largest_recording(fake_.wired), none);  // no folder
    fs::create_directories(dir);
    EXPECT_EQ(perf_test::find_largest_recording(fake_.wired), none);  // empty folder

    // A 16 kHz mono WAV of `samples` silent samples.
    const auto write_wav = [](const fs::path& path, std::size_t samples) {
        // Each sample takes two bytes. The header stores only the low 16 bits of the data size, so
        // a clip must stay below 32768 samples; the largest here, 16000 samples, gives 32000
        // bytes.
        std::vector<std::uint8_t> data(samples * 2, 0);
        const auto bytes = std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                                     'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                                                     0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0, 2, 0, 16, 0,
                                                     'd', 'a', 't', 'a', std::uint8_t(data.size() & 0xFF),
                                                     std::uint8_t((data.size() >> 8) & 0xFF), 0, 0};
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        out.write(reinterpret_cast<const char*>(data.data()), data.size());
    };
    write_wav(dir / "upper.WAV", 16000);  // larger, but its extension is not "wav"
    // These two files have the same size, so the answer depends on how a tie is settled: the first
    // one listed wins.
    write_wav(dir / "a.wav", 8000);
    write_wav(dir / "b.wav", 8000);
    write_wav(dir / "small.wav", 100);
    // At 100000 bytes this is the biggest file in the folder, so picking by size without looking
    // at the extension would fail.
    std::ofstream(dir / "notes.txt") << std::string(100000, 'x');
    // Directory order is unspecified and may differ between file systems. The test lists the
    // folder itself to learn which of the two equal files comes first.
    std::string first_listed;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (first_listed.empty() && (name == "a.wav" || name == "b.wav")) first_listed = name;
    }
    const Json found = perf_test::find_largest_recording(fake_.wired);
    EXPECT_EQ(found["path"], (dir / first_listed).string());
    EXPECT_EQ(found["size_bytes"], 44 + 16000);
    EXPECT_EQ(found["duration_sec"], 0.5);

    // A file that does not decode still answers its size, with duration 0.
    std::ofstream(dir / "broken.wav") << std::string(50000, 'x');
    // The new file has 50000 bytes against 16044 for the earlier winner. Size alone decides among
    // the .wav files, and decoding serves only to fill in the duration.
    const Json broken = perf_test::find_largest_recording(fake_.wired);
    EXPECT_EQ(broken["path"], (dir / "broken.wav").string());
    EXPECT_EQ(broken["duration_sec"], 0.0);
}

// The cancel flag as a watch cell: a subscriber starts having seen the value
// of its moment, sees each later set as a change (its descriptor polls
// readable) until it marks it seen, and a subscriber of another state hears
// nothing.
TEST(BenchState, CancelSubscribersSeeEachSetOfTheirStateOnly) {
    // The zero timeout makes this a look at the present state that never waits, so a "not
    // readable" answer cannot slow the test down.
    const auto readable = [](const runtime::CancelSubscription& s) {
        pollfd p{s.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    };
    runtime::BenchState state;
    runtime::BenchState other;
    state.set_cancel(true);
    runtime::CancelSubscription early = state.subscribe_cancel();
    runtime::CancelSubscription elsewhere = other.subscribe_cancel();
    // poll() ignores negative descriptors, so without this check each "not readable" expectation
    // would hold for a subscription that had no descriptor at all.
    ASSERT_GE(early.fd(), 0);
    EXPECT_FALSE(early.changed()) << "a set before the subscription counts as seen";
    EXPECT_FALSE(readable(early));

    // The value ends where the subscriber last saw it, and the two sets must still show as a
    // change. A single read_and_mark_seen() then clears both and answers the latest value.
    state.set_cancel(false);
    state.set_cancel(true);
    EXPECT_TRUE(early.changed());
    EXPECT_TRUE(readable(early));
    EXPECT_FALSE(elsewhere.changed());
    EXPECT_FALSE(readable(elsewhere));
    EXPECT_TRUE(early.read_and_mark_seen());
    EXPECT_FALSE(early.changed());
    EXPECT_FALSE(readable(early)) << "marking seen drains the descriptor";

    // A moved subscription keeps its place: the next set still reaches it.
    runtime::CancelSubscription moved = std::move(early);
    state.set_cancel(false);
    EXPECT_TRUE(moved.changed());
    // The descriptor has to move along with the place in the sequence. A waiter polling the moved
    // subscription would otherwise sleep through the next cancel.
    EXPECT_TRUE(readable(moved));
    EXPECT_FALSE(moved.read_and_mark_seen());
    EXPECT_FALSE(state.cancel_value());
}

TEST(BenchRecords, MedianAndErrorClassification) {
    // An empty list answers 0 instead of failing. An even count takes the mean of the middle pair
    // without its fraction, so 101 and 104 give 102, while an odd count takes the middle value, so
    // 1, 2 and 9 give 2 and not the mean of 4.
    const std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> medians = {
        {{}, 0}, {{7}, 7}, {{101, 104}, 102}, {{100, 120}, 110}, {{1, 2, 9}, 2}};
    for (const auto& [times, median] : medians) EXPECT_EQ(perf_test::median_ms(times), median);
    // Matching ignores case and looks anywhere in the text. "child_failed" is what
    // read_child_report() fills in when a child fails without a text, so such a child counts as a
    // failed transcription and not as a lack of memory.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"Transcription error: CUDA out of Memory", "oom"},
        {"vk::Device::allocateMemory: ErrorOutOfDeviceMemory", "oom"},
        {"OOM killer", "oom"},
        {"ggml_gallocr: failed to ALLOCATE buffer", "oom"},
        {"child_failed", "transcribe_failed"},
        {"bad model", "transcribe_failed"},
    };
    for (const auto& [text, code] : errors) EXPECT_EQ(perf_test::classify_run_error(text), code) << text;
}

}  // namespace
}  // namespace brimvale::testing
