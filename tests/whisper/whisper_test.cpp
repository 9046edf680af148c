// The Whisper recogniser: segment merge and repetition removal, model file
// lookup, device attempts and flash attention, and real loads and runs of the
// tiny fixture model through whisper.cpp.
#include "engine/custom_vocabulary.hpp"
#include "engine/inference/ggml_backends.hpp"
#include "engine/recognition_result/dedup.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/whisper/segment_merge.hpp"
#include "engine/whisper/whisper_backend.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "runtime/process_args.hpp"
#include "settings/settings_cache.hpp"

#include "../support/log_capture.hpp"
#include "../support/wav_samples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace brimvale::engine::whisper;
using brimvale::engine::inference::GpuDevice;
using brimvale::engine::inference::GpuSelection;
using brimvale::engine::recognition_result::dedup_repeated_sentences;
using brimvale::SettingsSnapshot;
using brimvale::log::Level;
using brimvale::testing::LogCapture;
namespace settings_cache = brimvale::settings_cache;

TEST(WhisperProgress, PercentStaysWithinZeroToHundred) {
    // Whisper's own value passes 100 when a segment runs past the audio.
    const std::pair<int, int> cases[] = {{-5, 0}, {0, 0}, {42, 42}, {100, 100}, {101, 100}, {674, 100}};
    // The range holds at both ends: -5 is raised to 0 and 674 is cut to 100, while 42 passes
    // through as it is. The raw value is streamed so that a failing row names itself.
    for (const auto& [raw, shown] : cases) EXPECT_EQ(transcription_progress_percent(raw), shown) << raw;
}

// Segments go in as text, start, end and no-speech probability. Times are in hundredths of a
// second on the way in and in seconds in the JSON, so an end of 250 comes out as 2.5.
TEST(SegmentMerge, DuplicatesAndBoundaryOverlaps) {
    {
        // The texts differ only in their outer spaces, so they count as the same once trimmed. The
        // first one is kept with its own end and probability: the end stays at 1.0 and is not
        // stretched to the 2.0 of the dropped copy.
        auto m = merge_whisper_segments({{" Hello there. ", 0, 100, 0.1f}, {"Hello there.", 100, 200, 0.2f}});
        EXPECT_EQ(m.text, "Hello there.");
        EXPECT_EQ(m.dropped, 1u);
        ASSERT_EQ(m.segments.size(), 1u);
        // The probability is a float widened to double, and 0.1f widened is not equal to the
        // double literal 0.1. Without the cast this exact JSON comparison would fail.
        EXPECT_EQ(m.segments[0], (nlohmann::json{{"text", "Hello there."}, {"start", 0.0}, {"end", 1.0},
                                                 {"no_speech_prob", static_cast<double>(0.1f)}}));
    }
    {
        LogCapture logs;
        // The last four words of the first segment, "to the store now", are also the first four of
        // the second. They are cut from the second, which keeps "and then" and its end time, so
        // joining the two says the phrase once.
        auto m = merge_whisper_segments(
            {{"we are going to the store now", 0, 100, 0}, {"to the store now and then", 100, 250, 0}});
        EXPECT_EQ(m.text, "we are going to the store now and then");
        EXPECT_EQ(m.segments[1]["text"], "and then");
        EXPECT_EQ(m.segments[1]["end"], 2.5);
        EXPECT_EQ(logs.count(Level::Info, "Boundary overlap: trimmed 4 words from segment start"), 1u);
    }
    struct Case {
        std::vector<std::string> previous;
        std::string next;
        std::string expected;
    };
    // An overlap of two words stays, since short phrases can repeat in ordinary speech, while one
    // of three words is cut. In the second row "to The Store" matches "to the store", leaving "is
    // closed". With no previous words there is nothing to compare, and the text comes back
    // unchanged.
    const Case cases[] = {
        {{"a", "b", "the", "store"}, "the store is closed", "the store is closed"},  // two words: kept
        {{"to", "The", "Store"}, "to the store is closed", "is closed"},             // case ignored
        {{}, "x y z", "x y z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        EXPECT_EQ(trim_boundary_overlap(c.previous, c.next), c.expected);
    }
    // Here the overlap is the whole second segment: cutting "two three four" leaves no words. Such
    // a segment is dropped and counted, so no entry with empty text reaches the result.
    auto swallowed = merge_whisper_segments({{"one two three four", 0, 1, 0}, {"two three four", 1, 2, 0}});
    EXPECT_EQ(swallowed.dropped, 1u);
    EXPECT_EQ(swallowed.segments.size(), 1u);
}

// Repeated sentences at the end of one segment are removed only when they are long enough, because
// a short sentence said twice may be what the speaker meant. The log line tells an exact match
// from a fuzzy one and gives the characters removed.
TEST(SegmentMerge, TrailingRepetitionTable) {
    struct Case {
        std::string text;
        std::string expected;
        std::string log;
    };
    // The removed count includes the joining space: the meeting sentence has 36 characters, so 37
    // go. One call removes one copy, which is why three copies leave two. The "order" and "big
    // order" rows differ in their last mark, "." against "!", so only the fuzzy match applies: it
    // leaves the seven-word sentence alone and removes the eight-word one.
    const Case cases[] = {
        {"I went home. I went home.", "I went home. I went home.", ""},
        {"The meeting starts at nine tomorrow. The meeting starts at nine tomorrow.",
         "The meeting starts at nine tomorrow.",
         "Intra-segment dedup: removed 1 duplicate sentence(s) (exact, 37 chars removed)"},
        {"We all go home at five today. We all go home at five today. We all go home at five today.",
         "We all go home at five today. We all go home at five today.",
         "Intra-segment dedup: removed 1 duplicate sentence(s) (exact, 30 chars removed)"},
        {"Ok. We will ship the order on Monday. We will ship the order on Monday!",
         "Ok. We will ship the order on Monday. We will ship the order on Monday!", ""},
        {"Ok. We will ship the big order on Monday. We will ship the big order on Monday!",
         "Ok. We will ship the big order on Monday.",
         "Intra-segment dedup: removed 1 duplicate sentence(s) (fuzzy, 38 chars removed)"},
        {"  what?no what?no  ", "what?no what?no", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture logs;
        EXPECT_EQ(dedup_repeated_sentences(c.text), c.expected);
        // Rows with an empty log column check the text alone.
        if (!c.log.empty()) {
            EXPECT_EQ(logs.count(Level::Info, c.log), 1u);
        }
    }
    // A mark ends a sentence only before a space or at the end of the text. The "?" in "what?no."
    // is followed by a letter and does not split, so two sentences come out, without the space
    // between them.
    EXPECT_EQ(brimvale::engine::recognition_result::split_sentences("what?no. Done!"),
              (std::vector<std::string>{"what?no.", "Done!"}));
}

TEST(WhisperModelPath, LookupOrder) {
    const fs::path dir = fs::path(::testing::TempDir()) / "whisper_model_path";
    // Files left by an earlier run would change which name is found, so the directory starts out
    // empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
    // A directory that does not exist gives no path, just like a model that is not there.
    EXPECT_FALSE(resolve_whisper_model_path("small", dir / "missing"));
    touch("model-whisper-small.bin");
    LogCapture logs;
    // With neither of the plain names present, the file is found through its stem, and the log
    // says which rule matched.
    EXPECT_EQ(resolve_whisper_model_path("small", dir), dir / "model-whisper-small.bin");
    EXPECT_EQ(logs.containing("Found GGML model (exact stem): ").size(), 1u);
    touch("small.bin");
    touch("ggml-small.bin");
    // All three candidates exist now, and the "ggml-" name wins over both the bare name and the
    // stem match that was found before.
    EXPECT_EQ(resolve_whisper_model_path("small", dir), dir / "ggml-small.bin");
    // Files of another model are no match: "base" finds nothing among the "small" files.
    EXPECT_FALSE(resolve_whisper_model_path("base", dir));
    fs::remove_all(dir);
}

TEST(WhisperLoadAttempts, AcceleratorAndDeviceTable) {
    // Stands in for the device choice. It returns the name, the loader's index and whether the
    // wanted id was unknown, so the table needs no real GPU.
    auto select = [](const std::string& v) {
        if (v == "auto") return GpuSelection{"Radeon", 0u, false};
        if (v == "10de:2684") return GpuSelection{"RTX 4090", 1u, false};
        return GpuSelection{"Radeon", 0u, true};  // unknown id: fell back
    };
    // ggml sees loader devices 1 and 0 in that order (GGML_VK_VISIBLE_DEVICES=1,0):
    // whisper.cpp gets ggml's number, the flash-attention lookup the loader's.
    auto to_ggml = [](std::uint32_t index) -> std::optional<std::int32_t> { return index == 1 ? 0 : 1; };
    using A = WhisperLoadAttempt;
    // The fields are the label, ggml's device number, the loader's index and whether to use the
    // GPU. A CPU attempt has neither number.
    const A cpu{"CPU", std::nullopt, std::nullopt, false};
    EXPECT_EQ(build_whisper_load_attempts("cpu", "auto", false, select, to_ggml), (std::vector<A>{cpu}));
    // With "gpu" no CPU attempt follows, so a GPU failure is reported and not hidden by a slow
    // run. Loader index 0 maps to ggml number 1, hence the pair 1, 0.
    EXPECT_EQ(build_whisper_load_attempts("gpu", "auto", false, select, to_ggml),
              (std::vector<A>{{"GPU 'Radeon'", 1, 0, true}}));
    // A chosen card is tried first, then the automatic choice, then the CPU. The RTX 4090 has
    // loader index 1 and ggml number 0, the Radeon the reverse, so swapping the two numbers would
    // show here.
    EXPECT_EQ(build_whisper_load_attempts("auto", "10de:2684", false, select, to_ggml),
              (std::vector<A>{{"GPU 'RTX 4090'", 0, 1, true}, {"GPU 'Radeon' (auto fallback)", 1, 0, true}, cpu}));
    // The unknown id has already fallen back to the Radeon, so a separate automatic attempt would
    // only try the same card twice.
    EXPECT_EQ(build_whisper_load_attempts("auto", "dead:beef", false, select, to_ggml),
              (std::vector<A>{{"GPU 'Radeon'", 1, 0, true}, cpu}));
    // A pinned device gets no ggml number and no second GPU attempt. Its loader index stays,
    // because the flash-attention lookup still needs it.
    EXPECT_EQ(build_whisper_load_attempts("auto", "10de:2684", true, select, to_ggml),
              (std::vector<A>{{"GPU 'RTX 4090' (pinned)", std::nullopt, 1, true}, cpu}));
    auto none = [](const std::string&) { return GpuSelection{}; };
    // When no device is selected the GPU is still tried, without any number, and the CPU remains
    // as the last attempt.
    EXPECT_EQ(build_whisper_load_attempts("auto", "auto", false, none, to_ggml),
              (std::vector<A>{{"GPU 'system default'", std::nullopt, std::nullopt, true}, cpu}));
}

TEST(WhisperLoadAttempts, PlacementAndThreadsTable) {
    using A = WhisperLoadAttempt;
    using P = WhisperPlacement;
    // This attempt asks for ggml number 1, so ggml must have at least two devices for it to run on
    // the GPU.
    const A gpu{"GPU 'Radeon'", 1, 0, true};
    const A pinned{"GPU 'Radeon' (pinned)", std::nullopt, 0, true};
    const A nothing_listed{"GPU 'system default'", std::nullopt, std::nullopt, true};
    const A cpu{"CPU", std::nullopt, std::nullopt, false};
    const std::vector<std::string> no_failures;
    const std::vector<std::string> gpu_failed{"GPU 'Radeon': out of device memory"};
    const std::vector<std::string> no_device_failed{"GPU 'system default': no Vulkan device that ggml can use"};
    // A winning GPU attempt does not prove that the GPU is used. Number 1 with two ggml devices is
    // on the GPU; with only one, the number is out of range and the model is on the CPU with a
    // reason. A machine without any GPU gives no reason, as nothing was lost. The last placement
    // field is true only in the row where a GPU attempt really failed and the CPU took over.
    const struct {
        const char* what;
        A won;
        std::vector<std::string> failures;
        bool listed;
        std::size_t ggml_gpus;
        bool gpu_present;
        P placement;
    } cases[] = {
        {"GPU attempt on a ggml device", gpu, no_failures, true, 2, true, {true, std::nullopt, false}},
        {"pinned device is ggml's only one", pinned, no_failures, true, 1, true, {true, std::nullopt, false}},
        {"ggml has fewer devices than the number", gpu, no_failures, true, 1, true, {false, kNoVulkanReason, false}},
        {"a GPU without a usable Vulkan device", nothing_listed, no_failures, false, 0, true,
         {false, kNoVulkanReason, false}},
        {"no GPU device at all", nothing_listed, no_failures, false, 0, false, {false, std::nullopt, false}},
        {"no GPU device at all, the GPU attempt refused", cpu, no_device_failed, false, 0, false,
         {false, std::nullopt, false}},
        {"CPU first", cpu, no_failures, false, 0, false, {false, std::nullopt, false}},
        {"CPU after a failed GPU attempt", cpu, gpu_failed, true, 1, true, {false, gpu_failed.front(), true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(whisper_placement(c.won, c.failures, c.listed, c.ggml_gpus, c.gpu_present), c.placement);
    }
    // Only a real GPU failure costs threads; no GPU at all keeps the full count.
    const unsigned full = brimvale::default_thread_count(2, 8, 8);
    EXPECT_EQ(whisper_thread_count(false), full);
    // After a failure half the threads are used, but at least two: a full count of 8 gives 4, and
    // 3 gives 2, since 3 / 2 rounds down to 1.
    EXPECT_EQ(whisper_thread_count(true), std::max(2u, full / 2));
}

TEST(WhisperFlashAttention, DeviceTable) {
    // An override left by an earlier case would decide the rows below in place of the device.
    settings_cache::reset_for_testing();
    std::vector<GpuDevice> gpus(4);
    gpus[0].name = "NVIDIA GeForce RTX 5070 Ti", gpus[0].vendor_id = 0x10DE, gpus[0].vulkan_index = 0;
    gpus[1].name = "NVIDIA GeForce RTX 4090", gpus[1].vendor_id = 0x10DE, gpus[1].vulkan_index = 1;
    gpus[2].name = "AMD Radeon", gpus[2].vendor_id = 0x1002, gpus[2].vulkan_index = 2;
    gpus[3].name = "Intel Arc", gpus[3].vendor_id = 0x8086, gpus[3].vulkan_index = 3;
    // The first two cards share a vendor id but get different answers, so the vendor alone cannot
    // decide this.
    EXPECT_FALSE(resolve_whisper_flash_attn(true, 0, gpus));
    EXPECT_TRUE(resolve_whisper_flash_attn(true, 1, gpus));
    EXPECT_TRUE(resolve_whisper_flash_attn(true, 2, gpus));
    EXPECT_TRUE(resolve_whisper_flash_attn(true, 3, gpus));
    // No listed device has index 9, and an unknown device gets no flash attention.
    EXPECT_FALSE(resolve_whisper_flash_attn(true, 9, gpus));
    EXPECT_FALSE(resolve_whisper_flash_attn(false, 0, gpus));
    settings_cache::apply_setting_overrides({{"whisper_flash_attn", "on"}});
    // An explicit "on" beats both the missing GPU and the card that is refused by default.
    EXPECT_TRUE(resolve_whisper_flash_attn(false, 0, gpus));
    settings_cache::apply_setting_overrides({{"whisper_flash_attn", "off"}});
    // An explicit "off" likewise beats a card that was accepted above.
    EXPECT_FALSE(resolve_whisper_flash_attn(true, 1, gpus));
    settings_cache::reset_for_testing();
}

std::vector<float> read_speech() { return brimvale::testing::read_wav_samples(BRIMVALE_SPEECH_WAV); }

// Overrides live in a cache shared by the whole process, so they are cleared on both sides of each
// case. TearDown also runs after a failed ASSERT, so a case that stops early leaves nothing
// behind. GoogleTest builds a new fixture object for each case, which is what gives each one its
// own slot.
class WhisperEngine : public ::testing::Test {
protected:
    void SetUp() override { settings_cache::reset_for_testing(); }
    void TearDown() override { settings_cache::reset_for_testing(); }

    // The slot this test loads into and recognises from, empty at the start.
    WhisperSlot slot_;
};

TEST_F(WhisperEngine, NoModelAndEmptyAudio) {
    // The audio is not empty, so the error can only come from the missing model.
    auto none = transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(1600, 0.0f), false,
                                   INFERENCE_TIMEOUT, SettingsSnapshot::current());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Model load error: No model loaded");

    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    // With a model loaded, empty audio is a success without text, not an error. No language is
    // detected, so the result keeps the "auto" setting.
    auto empty = transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(), false, INFERENCE_TIMEOUT,
                                    SettingsSnapshot::current());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_TRUE(empty->segments.empty());
    EXPECT_EQ(empty->language, "auto");
}

TEST_F(WhisperEngine, TinyModelTranscribesSpeechOnTheCpu) {
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}});
    LogCapture logs;
    // The capture must already be open here, because the attempt and success lines are written
    // during the load.
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    EXPECT_EQ(logs.count(Level::Info, "Loading 'tiny-fixture' attempt 1/1: CPU"), 1u);
    EXPECT_EQ(logs.count(Level::Info, "Model loaded successfully: tiny-fixture"), 1u);
    EXPECT_FALSE(slot_.on_gpu());
    EXPECT_FALSE(slot_.gpu_fallback_reason());

    const auto speech = read_speech();
    // Whisper takes 16,000 samples a second, so this asks for more than one second of speech. A
    // missing or cut fixture stops here and does not look like a recognition fault.
    ASSERT_GT(speech.size(), 16000u);
    auto result = transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(speech), false,
                                     INFERENCE_TIMEOUT, SettingsSnapshot::current());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "Hello world.");
    EXPECT_EQ(result->language, "en");
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0]["text"], "Hello world.");
    EXPECT_GE(result->segments[0]["start"].get<double>(), 0.0);
    EXPECT_TRUE(result->segments[0]["no_speech_prob"].is_number());
    // "Hello world." has 12 characters with its space and full stop.
    EXPECT_EQ(logs.count(Level::Info, "Inference complete: 1 segments, 12 chars"), 1u);
}

// A pasted megabyte of custom words: Whisper's initial prompt is the bounded
// vocabulary, as every other use of it gets.
TEST_F(WhisperEngine, TheInitialPromptIsTheBoundedCustomWords) {
    std::string huge;
    // The number makes each word different. Growth stops at the first word that reaches one
    // mebibyte.
    for (int i = 0; huge.size() < 1024 * 1024; ++i) huge += "Word" + std::to_string(i) + ",";
    // The expected length comes from the same bounding function, so this case keeps working if the
    // limit changes.
    const std::string bounded(brimvale::engine::custom_vocabulary::bound_custom_words(huge));
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}, {"custom_words", huge}});
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    // Opened after the load, so only lines from the recognition are counted.
    LogCapture logs;
    // Half a second of silence is enough: the prompt is prepared whatever the audio holds, and the
    // text is not checked.
    ASSERT_TRUE(transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(8000, 0.0f), false,
                                   INFERENCE_TIMEOUT, SettingsSnapshot::current()));
    EXPECT_EQ(logs.count(Level::Info, "Custom vocabulary active: " + std::to_string(bounded.size()) + " chars"), 1u);
}

TEST_F(WhisperEngine, AutoWithoutAnyGpuRunsOnTheCpuWithAllItsThreads) {
    // No test here makes a Vulkan device visible to ggml: a software renderer
    // is not offered, so the machine has no GPU device. "auto" tries the GPU
    // first; whisper.cpp accepts and runs on the CPU, which is where a
    // machine without a GPU runs: no fallback and no failure.
    if (!brimvale::engine::inference::ggml_gpu_devices().empty() || !brimvale::engine::inference::enumerate_gpus().empty()) {
        GTEST_SKIP() << "this machine has a GPU device";
    }
    LogCapture logs;
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    // There are two attempts because "auto" adds the CPU after the GPU, and the label has no
    // device name because none could be selected.
    EXPECT_EQ(logs.count(Level::Info, "Loading 'tiny-fixture' attempt 1/2: GPU 'system default'"), 1u);
    EXPECT_TRUE(logs.containing("loaded on fallback target").empty());
    // The first attempt won, yet the placement says CPU: it follows the devices ggml really has,
    // not the label of the attempt.
    EXPECT_FALSE(slot_.on_gpu());
    EXPECT_FALSE(slot_.gpu_fallback_reason());
    EXPECT_FALSE(slot_.cpu_after_gpu_failure());
    const unsigned full = whisper_thread_count(false);
    EXPECT_EQ(logs.count(Level::Info, "Whisper model 'tiny-fixture' runs on the CPU with " + std::to_string(full) +
                                          " inference threads"),
              1u);
    ASSERT_TRUE(transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(8000, 0.0f), false,
                                   INFERENCE_TIMEOUT, SettingsSnapshot::current()));
    // The count used for recognition must be the one announced at load time; a halved count here
    // would mean that the missing GPU was taken for a failure.
    EXPECT_EQ(logs.count(Level::Debug, "Whisper inference: using " + std::to_string(full) + " CPU threads"), 1u);
    EXPECT_TRUE(logs.containing("CPU-fallback inference").empty());
}

TEST_F(WhisperEngine, GpuOnlyWithoutUsableGpuFailsTheLoad) {
    if (!brimvale::engine::inference::ggml_gpu_devices().empty()) GTEST_SKIP() << "this machine has a GPU ggml can use";
    // Without a CPU attempt to follow, the single refused GPU attempt becomes the error of the
    // whole load.
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "gpu"}});
    auto failed = load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), brimvale::AppErrorKind::ModelLoad);
    // The details pair the label of the attempt with its reason, so the user can see which device
    // was refused and why.
    EXPECT_NE(failed.error().message().find(std::string("(details: GPU 'system default': ") + kNoGgmlDeviceError + ")"),
              std::string::npos)
        << failed.error().message();
    EXPECT_FALSE(slot_.model());
}

// A load for a dictation follows the dictation's settings, not the live ones.
TEST_F(WhisperEngine, LoadTakesItsDeviceChoiceFromTheSettingsItIsHanded) {
    // These live values would ask for GPU 7. If the load read them, the attempt lines below would
    // differ.
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "gpu"}, {"gpu_device", "7"}});
    const brimvale::SettingsSnapshot config(nlohmann::json{{"whisper_accelerator", "cpu"}, {"whisper_flash_attn", "on"}});
    LogCapture logs;
    auto loaded = load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture", config);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // The handed settings have no gpu_device, so the default "auto" must appear. A "7" would mean
    // that a missing key was filled from the live settings.
    EXPECT_EQ(logs.containing("(accelerator: cpu, gpu_device: auto)").size(), 1u);
    EXPECT_EQ(logs.count(Level::Info, "Loading 'tiny-fixture' attempt 1/1: CPU"), 1u);
    // The explicit "on" holds for a CPU attempt too, which shows that this setting also came from
    // the handed snapshot.
    EXPECT_EQ(logs.containing("flash_attn=true").size(), 1u);
    EXPECT_FALSE(slot_.on_gpu());
}

TEST_F(WhisperEngine, FailedLoadKeepsThePreviousModel) {
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}});
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    auto failed = load_whisper_model(slot_, "/nonexistent/ggml-missing.bin", "missing");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), brimvale::AppErrorKind::ModelLoad);
    EXPECT_NE(failed.error().message().find("(details: CPU: "), std::string::npos) << failed.error().message();
    // The slot changes only when a load succeeds, so a bad path does not leave the user without a
    // working model.
    auto still = slot_.model();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->model_name, "tiny-fixture");
}

TEST_F(WhisperEngine, BusySharedStateFallsBackThenReportsWedged) {
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}});
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    auto model = slot_.model();
    // The lock stays held for as long as this value lives; the reset further down releases it.
    auto stuck = model->shared_state->lock.try_hold();  // a timed-out inference still holding it
    ASSERT_TRUE(stuck);
    const auto audio = std::make_shared<const std::vector<float>>(8000, 0.0f);
    // The busy lock does not block the call. It succeeds by another route and adds one to the
    // streak of fallbacks.
    auto first = transcribe_whisper(slot_, audio, false, INFERENCE_TIMEOUT, SettingsSnapshot::current());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(slot_.fallback_streak()->load(), 1u);
    ASSERT_TRUE(transcribe_whisper(slot_, audio, false, INFERENCE_TIMEOUT, SettingsSnapshot::current()));
    // Two fallbacks in a row are allowed and the third call is refused, so an engine that stays
    // stuck is reported and not worked around for ever.
    auto third = transcribe_whisper(slot_, audio, false, INFERENCE_TIMEOUT, SettingsSnapshot::current());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().display(),
              "Transcription error: Recognition engine is wedged (the GPU may have reset) — please restart the app");
    stuck.reset();  // the stuck inference ends
    // The refusal is not final. As soon as the lock is free, the same loaded model recognises
    // again, and that success sets the streak back to 0.
    ASSERT_TRUE(transcribe_whisper(slot_, audio, false, INFERENCE_TIMEOUT, SettingsSnapshot::current()));
    EXPECT_EQ(slot_.fallback_streak()->load(), 0u);
}

// Each backend owns its slot: a model loaded through one backend is neither
// reported by another nor recognised with through the local dispatch handed
// the other one.
TEST_F(WhisperEngine, AModelLoadedOnOneBackendIsNotSeenByAnother) {
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}});
    const auto config = brimvale::SettingsSnapshot::current();
    WhisperModelBackend loaded;
    WhisperModelBackend other;
    ASSERT_TRUE(loaded.load_whisper_model(BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture", config));
    ASSERT_TRUE(loaded.loaded_model(brimvale::engine::inference::EngineKind::Whisper));
    EXPECT_EQ(loaded.loaded_model(brimvale::engine::inference::EngineKind::Whisper)->id, "tiny-fixture");
    EXPECT_FALSE(other.loaded_model(brimvale::engine::inference::EngineKind::Whisper));
    // This backend does have a slot, but an empty one, unlike the plain backend further down that
    // has none.
    EXPECT_FALSE(other.whisper_slot()->model());

    const auto speech = std::make_shared<const std::vector<float>>(read_speech());
    // Speech and settings are the same for each call, so only the backend can make the results
    // differ.
    const auto recognise = [&](brimvale::engine::residency::ModelBackend& models) {
        return brimvale::engine::transcription::transcribe_locally({}, models, brimvale::service::Service::WhisperCpp, speech, config);
    };
    const auto heard = recognise(loaded);
    ASSERT_TRUE(heard) << heard.error().display();
    EXPECT_EQ(heard->text, "Hello world.");
    brimvale::engine::residency::ModelBackend without_whisper;  // no Whisper slot at all
    // The cast gives both pointers the same type; without it the list has no common type to deduce
    // and does not compile. An empty slot and no slot at all must give the same error.
    for (auto* models : {static_cast<brimvale::engine::residency::ModelBackend*>(&other), &without_whisper}) {
        const auto unheard = recognise(*models);
        ASSERT_FALSE(unheard);
        EXPECT_EQ(unheard.error().display(), "Model load error: No model loaded");
    }

    // Emptying the other backend's slot leaves the loaded one as it was.
    other.clear_slot(brimvale::engine::inference::EngineKind::Whisper);
    EXPECT_TRUE(loaded.loaded_model(brimvale::engine::inference::EngineKind::Whisper));
}

TEST(AwaitInference, OutcomeTable) {
    auto ok = await_inference<int>([] { return 7; });
    ASSERT_TRUE(ok.value);
    EXPECT_EQ(*ok.value, 7);
    // An exception from the work does not reach the caller; its message is handed back as
    // join_failure. The lambda needs its "-> int" because a body that only throws would be deduced
    // as void.
    auto thrown = await_inference<int>([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrown.join_failure, "boom");
    // The work sleeps for 300 ms against a limit of 1 ms, a gap wide enough for the timeout to
    // come first on a loaded machine. The lambda captures nothing, so it cannot refer to locals of
    // this test that have gone.
    auto slow = await_inference<int>(
        [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 1;
        },
        std::chrono::milliseconds(1));
    EXPECT_TRUE(slow.elapsed);
}

}  // namespace
