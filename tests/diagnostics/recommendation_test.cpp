/*
 * Checks how a transcription setup is chosen from the locale, the GPUs, the memory and the
 * installed models. installed_models_from turns list rows into models,
 * make_recommendation_snapshot condenses the machine's facts, and pick_recommendation tries its
 * rules on that snapshot in priority order. default_bench_set then takes both the snapshot and the
 * pick, and recommendation_answer wraps everything as JSON. Most tests build devices and models by
 * hand; the last fixture sends recommend_now through the router on a simulated platform with a
 * home folder of its own.
 */
#include "engine/diagnostics/recommendation.hpp"

#include "command_surface/command_test_support.hpp"
#include "engine/diagnostics/diagnostics_commands.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_services.hpp"
#include "support/test_data_root.hpp"
#include "support/model_fakes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brimvale::testing {
namespace {

namespace diag = engine::diagnostics;
using diag::InstalledModel;
using engine::inference::GpuDevice;

constexpr std::uint64_t kRam = 16ull << 30;

// The id joins two hexadecimal numbers with a colon, the same form that the router test gets from
// an adapter with 0x10de and 0x2684. Memory is in MB, unlike model sizes, which are in bytes.
GpuDevice discrete(std::uint64_t vram_mb) {
    GpuDevice d;
    d.id = "10de:2684";
    d.name = "Discrete";
    d.is_discrete = true;
    d.vram_dedicated_mb = vram_mb;
    return d;
}

// is_discrete keeps its default, and by default the device has no memory of its own, which matters
// to the rules and to the bench budget.
GpuDevice integrated(std::uint64_t vram_mb = 0) {
    GpuDevice d;
    d.id = "8086:a7a0";
    d.name = "Integrated";
    d.vram_dedicated_mb = vram_mb;
    return d;
}

// The limits in the tests below rest on these sizes. At one and a half times the size, rounded
// down to whole MiB, tiny needs 111, base 211 and small 697, the 1.5 GB model 2145 and the 3.1 GB
// model 4434.
const InstalledModel kTiny{"tiny", "whisper-cpp", 77'691'713};
const InstalledModel kBase{"base", "whisper-cpp", 147'951'465};
const InstalledModel kSmall{"small", "whisper-cpp", 487'601'967};
const InstalledModel kWhisper15{"whisper-1.5g", "whisper-cpp", 1'500'000'000};
const InstalledModel kWhisper31{"whisper-3.1g", "whisper-cpp", 3'100'000'000};
const InstalledModel kGigaam{"gigaam-v3-ctc", "gigaam", 225'000'000};
const InstalledModel kParakeet{"parakeet-tdt-0.6b-v3", "larkspeech", 670'000'000};

// The last size is the smallest whose triple no longer fits in 64 bits. If the product wrapped
// round, a huge model would seem to need next to nothing and would fit anywhere, so the result
// stops at (2^64 - 1) / 2^21, rounded down.
TEST(ModelMemoryNeed, OneAndAHalfTimesTheSizeInMibSaturating) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0},
        {(1ull << 20) - 1, 1},  // 1.4999 MiB of need rounds down
        {1ull << 20, 1},
        {2ull << 20, 3},
        {157'810'000, 225},  // just under 150.7 MiB fits the CPU budget
        {158'000'000, 226},
        {1'500'000'000, 2145},
        {3'100'000'000, 4434},
        {~0ull, (1ull << 43) - 1},
        {(~0ull) / 3 + 1, (1ull << 43) - 1},
    };
    for (const auto& [size, need] : cases) EXPECT_EQ(diag::model_memory_need_mb(size), need) << size;
}

TEST(ModelChoice, BaseByIdAndTheLargestThatFits) {
    // The base model here belongs to another engine, which shows that it is found by id alone.
    // small-copy has exactly the size of small, to settle which of two equals wins.
    const std::vector<InstalledModel> models = {kTiny, {"base", "gigaam", 10}, kSmall, {"small-copy", "whisper-cpp", kSmall.size_bytes}};
    EXPECT_EQ(diag::find_base_model(models)->engine, "gigaam");
    EXPECT_FALSE(diag::find_base_model({kTiny}).has_value());
    // Of equal sizes the later one.
    EXPECT_EQ(diag::largest_fitting_model(models, "whisper-cpp", 4096)->id, "small-copy");
    // Small needs 697, so a budget of 696 is one short and tiny is taken. Likewise tiny needs 111,
    // so 110 leaves nothing.
    EXPECT_EQ(diag::largest_fitting_model(models, "whisper-cpp", 696)->id, "tiny");
    EXPECT_FALSE(diag::largest_fitting_model(models, "whisper-cpp", 110).has_value());
    EXPECT_FALSE(diag::largest_fitting_model(models, "larkspeech", 4096).has_value());
}

TEST(InstalledModels, OnlyInstalledRowsWithStringIdAndEngine) {
    const Json list = Json::array({
        {{"id", "tiny"}, {"engine", "whisper-cpp"}, {"installed", true}, {"size_bytes", 77}},
        {{"id", "base"}, {"engine", "whisper-cpp"}, {"installed", false}, {"size_bytes", 147}},
        {{"id", 7}, {"engine", "whisper-cpp"}, {"installed", true}},
        {{"id", "x"}, {"installed", true}},
        {{"id", "neg"}, {"engine", "gigaam"}, {"installed", true}, {"size_bytes", -5}},
        {{"id", "frac"}, {"engine", "gigaam"}, {"installed", true}, {"size_bytes", 1.5}},
        {{"id", "nosize"}, {"engine", "larkspeech"}, {"installed", true}},
        "not a row",
    });
    // Four rows drop out: base is not installed, one id is a number, "x" has no engine, and the
    // last entry is not an object. A bad size alone does not drop a row.
    const auto models = diag::installed_models_from(list);
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0].id, "tiny");
    EXPECT_EQ(models[0].size_bytes, 77u);
    // A negative, fractional or missing size becomes 0, so the model stays listed.
    for (std::size_t i = 1; i < models.size(); ++i) EXPECT_EQ(models[i].size_bytes, 0u) << models[i].id;
}

// A rule applies only if its hardware conditions hold and a suitable model is installed; otherwise
// the next one is tried. For example, ru-RU with 2 GB but no GigaAM model moves on to
// dgpu_capable.
TEST(Recommendation, RulesInPriorityOrderWithFallThrough) {
    struct Case {
        const char* what;
        Json locale;
        std::vector<GpuDevice> gpus;
        std::vector<InstalledModel> models;
        std::optional<diag::RecommendedConfig> config;  // nothing: no recommendation
        std::string rule;
    };
    using C = diag::RecommendedConfig;
    // With 4096 MB the 3.1 GB model is passed over, as it needs 4434, and the 1.5 GB one, needing
    // 2145, is taken. When the smallest Whisper model is wanted, the earlier of two equal sizes
    // wins, the reverse of largest_fitting_model. The Russian rule checks no size, so even a 3 GB
    // GigaAM model is accepted there. An engine name is not always the service name: larkspeech
    // becomes parakeet.
    const std::vector<Case> cases = {
        {"no GPU, base installed", nullptr, {}, {kTiny, kBase, kSmall}, C{"whisper-cpp", "cpu", "cpu", "auto", "base"},
         "no_gpu"},
        {"no GPU, no base: the smallest Whisper", nullptr, {}, {kSmall, kTiny, {"tiny-copy", "whisper-cpp", kTiny.size_bytes}},
         C{"whisper-cpp", "cpu", "cpu", "auto", "tiny"}, "no_gpu"},
        {"no GPU and no Whisper: the first installed", nullptr, {}, {kGigaam, kParakeet},
         C{"gigaam", "cpu", "cpu", "auto", "gigaam-v3-ctc"}, "fallback"},
        {"Parakeet's engine is the parakeet service", nullptr, {}, {kParakeet},
         C{"parakeet", "cpu", "cpu", "auto", "parakeet-tdt-0.6b-v3"}, "fallback"},
        {"ru-RU, 2 GB discrete, GigaAM", "ru-RU", {discrete(2048)}, {kBase, kGigaam},
         C{"gigaam", "cpu", "cpu", "auto", "gigaam-v3-ctc"}, "russian_low_vram"},
        {"RU with an integrated GPU", "RU", {integrated()}, {kGigaam},
         C{"gigaam", "auto", "directml", "8086:a7a0", "gigaam-v3-ctc"}, "russian_low_vram"},
        {"ru-RU without GigaAM falls through", "ru-RU", {discrete(2048)}, {kBase, kSmall},
         C{"whisper-cpp", "auto", "directml", "10de:2684", "small"}, "dgpu_capable"},
        {"a GigaAM too big for 2 GB is still taken", "ru", {discrete(2048)}, {{"gigaam-big", "gigaam", 3'000'000'000}},
         C{"gigaam", "cpu", "cpu", "auto", "gigaam-big"}, "russian_low_vram"},
        {"ru with 4 GB is not low", "ru", {discrete(4096)}, {kGigaam, kBase},
         C{"whisper-cpp", "auto", "directml", "10de:2684", "base"}, "dgpu_capable"},
        {"locale r never Russian", "r", {discrete(2048)}, {kGigaam, kBase},
         C{"whisper-cpp", "auto", "directml", "10de:2684", "base"}, "dgpu_capable"},
        {"empty locale never Russian", "", {discrete(2048)}, {kGigaam},
         C{"gigaam", "cpu", "cpu", "auto", "gigaam-v3-ctc"}, "fallback"},
        {"1023 MB matches no GPU rule", nullptr, {discrete(1023)}, {kTiny, kBase},
         C{"whisper-cpp", "cpu", "cpu", "auto", "base"}, "fallback"},
        {"4 GB: the 1.5 GB model, not the 3.1 GB one", nullptr, {discrete(4096)}, {kWhisper31, kWhisper15},
         C{"whisper-cpp", "auto", "directml", "10de:2684", "whisper-1.5g"}, "dgpu_capable"},
        {"integrated with its own memory", nullptr, {integrated(2048)}, {kBase, kSmall},
         C{"whisper-cpp", "auto", "directml", "8086:a7a0", "small"}, "igpu_capable"},
        {"nothing installed", "ru-RU", {discrete(8192)}, {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = diag::make_recommendation_snapshot(c.locale, c.gpus, kRam, c.models);
        const auto got = diag::pick_recommendation(snapshot);
        // Fatal on purpose: past this point both sides are read, so they must either both hold a
        // value or both be empty.
        ASSERT_EQ(got.has_value(), c.config.has_value());
        if (!got) continue;
        EXPECT_EQ(got->config.service, c.config->service);
        EXPECT_EQ(got->config.whisper_accelerator, c.config->whisper_accelerator);
        EXPECT_EQ(got->config.ort_accelerator, c.config->ort_accelerator);
        EXPECT_EQ(got->config.gpu_device, c.config->gpu_device);
        EXPECT_EQ(got->config.model_id, c.config->model_id);
        EXPECT_EQ(got->rule_name, c.rule);
        // The translation key is built from the rule name, so renaming a rule also changes the
        // text key that is looked up.
        EXPECT_EQ(got->reason_i18n_key, "perf_test.reason." + c.rule);
    }
}

TEST(Recommendation, AnswerWithoutGpuAndItsBenchSet) {
    // These two sizes sit on either side of the budget used without a GPU: a need of 225 is
    // accepted and 226 is not.
    const InstalledModel fits{"fits", "whisper-cpp", 157'810'000};  // needs 225
    const InstalledModel over{"over", "whisper-cpp", 158'000'000};  // needs 226
    const auto snapshot = diag::make_recommendation_snapshot(
        "en-US", {}, kRam, {kSmall, over, fits, kGigaam, kBase, kTiny});
    const Json answer = diag::recommendation_answer(snapshot);
    // The locale is cut from en-US to en, and 16 GiB becomes 16384 MB. Absent GPUs give empty
    // strings, not nulls. The bench set starts with the recommended base, although fits is the
    // larger model; small, over and gigaam-v3-ctc are left out.
    EXPECT_EQ(answer, (Json{
                          {"recommendation",
                           {{"config",
                             {{"gpu_device", "auto"},
                              {"model_id", "base"},
                              {"ort_accelerator", "cpu"},
                              {"service", "whisper-cpp"},
                              {"whisper_accelerator", "cpu"}}},
                            {"reason_i18n_key", "perf_test.reason.no_gpu"},
                            {"rule_name", "no_gpu"}}},
                          {"snapshot",
                           {{"locale", "en"},
                            {"max_vram_dedicated_mb", 0},
                            {"has_discrete_gpu", false},
                            {"has_integrated_gpu", false},
                            {"ram_mb", 16384},
                            {"installed_model_count", 6},
                            {"discrete_gpu_id", ""},
                            {"discrete_gpu_name", ""},
                            {"integrated_gpu_id", ""},
                            {"integrated_gpu_name", ""}}},
                          {"default_bench_set", {"base", "fits", "tiny"}},
                      }));
    // Keys in ascending order, as every answer is written.
    EXPECT_EQ(answer.dump().rfind("{\"default_bench_set\":", 0), 0u);
}

TEST(Recommendation, BenchSetUsesTheVideoMemoryWithAGpu) {
    // In the first case the largest model is left out because its need of 4434 exceeds 4096. In
    // the second, tiny is still included next to the recommended base, even though the budget is
    // zero.
    const struct {
        const char* what;
        std::vector<GpuDevice> gpus;
        std::vector<InstalledModel> models;
        std::vector<std::string> set;
    } cases[] = {
        {"discrete 4 GB", {integrated(), discrete(4096)}, {kWhisper31, kTiny, kSmall, kWhisper15, kGigaam},
         {"whisper-1.5g", "tiny", "small"}},
        // An integrated GPU without memory of its own leaves no budget.
        {"integrated only", {integrated()}, {kSmall, kBase, kTiny}, {"base", "tiny"}},
        {"nothing installed", {discrete(8192)}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto snapshot = diag::make_recommendation_snapshot("en", c.gpus, kRam, c.models);
        // The pick is passed in rather than worked out again. With nothing installed it is empty,
        // and so is the set.
        EXPECT_EQ(diag::default_bench_set(snapshot, diag::pick_recommendation(snapshot)), c.set);
    }
    // The integrated device comes first in the list but does not hide the discrete one: each kind
    // keeps its own id and name, and the memory figure is the larger of 0 and 4096. A null locale
    // becomes "en".
    const auto both = diag::make_recommendation_snapshot(nullptr, {integrated(), discrete(4096)}, kRam, {});
    EXPECT_EQ(both.discrete_gpu_name, "Discrete");
    EXPECT_EQ(both.integrated_gpu_id, "8086:a7a0");
    EXPECT_EQ(both.max_vram_dedicated_mb, 4096u);
    EXPECT_EQ(both.locale, "en");
}

// HOME belongs to the whole process, so it is pointed at a temporary folder for each test and its
// former value is put back afterwards.
class RecommendNowTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        clear_data_root();
        // No model of this machine's own caches counts as installed.
        if (const char* home = std::getenv("HOME")) saved_home = home;
        ::setenv("HOME", make_temp_dir("home").c_str(), 1);
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        // The GPU list is cached, so a list read by an earlier test has to be dropped once the new
        // platform is in place.
        engine::inference::invalidate_gpu_cache();
        diag::register_diagnostics_commands(handlers_, neutral_model_backend());
    }
    void TearDown() override {
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        // Drops the simulated adapters as well, so that later tests do not see them.
        engine::inference::invalidate_gpu_cache();
        EngineCommandTest::TearDown();
    }
    std::shared_ptr<platform::sim::SimPlatform> sim;
    // Empty when HOME was not set at the start, which keeps "unset" apart from an empty value.
    std::optional<std::string> saved_home;
};

// A software renderer is a CPU: a machine with only that has no GPU.
TEST_F(RecommendNowTest, ThroughTheRouterWithASoftwareRendererOnly) {
    sim->gpu->set_adapters({platform::GpuAdapter{0, "llvmpipe", platform::GpuKind::Cpu, 0x10005, 0, 0, 4ull << 30,
                                                 std::nullopt}});
    const auto answer = run_engine_command("recommend_now", Json{{"locale", "ru-RU"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // No model is installed under the temporary home, so there is nothing to recommend: the key is
    // present with null, and the bench set is an empty array.
    EXPECT_EQ(answer->at("recommendation"), nullptr);
    EXPECT_EQ(answer->at("default_bench_set"), Json::array());
    const Json& snapshot = answer->at("snapshot");
    EXPECT_EQ(snapshot.at("locale"), "ru");
    EXPECT_EQ(snapshot.at("has_integrated_gpu"), false);
    EXPECT_EQ(snapshot.at("ram_mb"), 16384);
    EXPECT_EQ(snapshot.at("installed_model_count"), 0);

    sim->gpu->set_adapters({platform::GpuAdapter{0, "Card", platform::GpuKind::Discrete, 0x10de, 0x2684, 8ull << 30,
                                                 8ull << 30, std::nullopt}});
    // set_adapters changes only the simulated hardware. Without this call the next command could
    // still answer from the cached list, which has no card.
    engine::inference::invalidate_gpu_cache();
    EXPECT_FALSE(run_engine_command("recommend_now", Json{{"locale", 5}}).has_value())
        << "a locale that is not text is refused";
    // Null is accepted where the number 5 was refused, and falls back to "en".
    const auto with_card = run_engine_command("recommend_now", Json{{"locale", nullptr}});
    ASSERT_TRUE(with_card.has_value()) << with_card.error();
    EXPECT_EQ(with_card->at("snapshot").at("discrete_gpu_id"), "10de:2684");
    // 8 GiB given in bytes is reported as 8192 MB.
    EXPECT_EQ(with_card->at("snapshot").at("max_vram_dedicated_mb"), 8192);
    EXPECT_EQ(with_card->at("snapshot").at("locale"), "en");
}

}  // namespace
}  // namespace brimvale::testing
