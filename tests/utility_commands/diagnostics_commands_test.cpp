#include "engine/diagnostics/performance_stats.hpp"

#include "command_surface/command_test_support.hpp"
#include "data/data_paths.hpp"
#include "engine/diagnostics/diagnostics_text.hpp"
#include "engine/inference/gpu_info.hpp"
#include "engine/diagnostics/system_snapshot.hpp"
#include "reporting/secret_redaction.hpp"
#include "engine/diagnostics/system_info.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "engine_core/engine_test_support.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/linux/proc_system_facts.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
namespace diag = engine::diagnostics;
using platform::GpuAdapter;
using platform::GpuKind;

TEST(OwnProcessFacts, ParsesStatusAndStat) {
    const auto rss = platform::linux::parse_status_resident_bytes("Name:\tbv\nVmPeak:\t 9000 kB\nVmRSS:\t  524288 kB\n");
    ASSERT_TRUE(rss.has_value()) << rss.error();
    EXPECT_EQ(*rss, 512ull << 20);
    EXPECT_FALSE(platform::linux::parse_status_resident_bytes("Name:\tbv\n").has_value());

    // A command name with spaces and a parenthesis must not shift the fields.
    const auto ticks =
        platform::linux::parse_stat_cpu_ticks("4242 (bv (x) y) S 1 2 3 4 5 6 7 8 9 10 150 50 0 0 20 0 1 0 1 1 1\n");
    ASSERT_TRUE(ticks.has_value()) << ticks.error();
    EXPECT_EQ(*ticks, 200u);
    EXPECT_FALSE(platform::linux::parse_stat_cpu_ticks("4242 (bv) S 1 2").has_value());

    platform::linux::ProcSystemFacts facts;
    const auto own = facts.own_process();
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_GT(own->resident_bytes, 0u);
}

TEST(GpuInfoChoice, KeepsTheLargestHardwareAdapterFirstAmongEquals) {
    const GpuAdapter lavapipe{0, "llvmpipe", GpuKind::Cpu, 0x10005, 0, 0, 4ull << 30, std::nullopt};
    const GpuAdapter integrated{1, "Integrated", GpuKind::Integrated, 0x8086, 1, 0, 512ull << 20, std::nullopt};
    const GpuAdapter discrete{2, "Discrete", GpuKind::Discrete, 0x10de, 2, 8ull << 30, 8ull << 30, 300ull << 20};
    const GpuAdapter twin{3, "Twin", GpuKind::Discrete, 0x10de, 3, 8ull << 30, 8ull << 30, std::nullopt};
    struct Row {
        const char* what;
        std::vector<GpuAdapter> adapters;
        std::optional<engine::inference::GpuInfo> expected;
    };
    const std::vector<Row> rows = {
        {"nothing listed", {}, std::nullopt},
        {"only the software rasteriser", {lavapipe}, std::nullopt},
        {"integrated and discrete", {lavapipe, integrated, discrete}, engine::inference::GpuInfo{"Discrete", 8192, 300}},
        {"equal memory: the first listed", {twin, discrete}, engine::inference::GpuInfo{"Twin", 8192, 0}},
        {"integrated alone", {integrated}, engine::inference::GpuInfo{"Integrated", 512, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(engine::inference::choose_gpu_info(row.adapters), row.expected) << row.what;
}

class PerformanceStatsTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        clear_data_root();
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        backend = std::make_shared<FakeModelBackend>();
        engine::inference::set_active_engine(engine::inference::EngineKind::Whisper);
        diag::reset_system_snapshot();
        engine::utility_commands::register_utility_commands(handlers_, *backend, engine::history::history_db(),
                                                            engine::audio::recorder(), hotkeys_,
                                                            engine::voice_commands::machine_voice_command_time(), [] { return false; });
    }
    void TearDown() override {
        platform::install_file_system(nullptr);
        EngineCommandTest::TearDown();
    }
    void set_times(platform::CpuTimes machine, std::optional<platform::ProcessFacts> process) {
        auto state = sim->system_facts->state();
        state.cpu_times = machine;
        state.process = process;
        sim->system_facts->set_state(state);
    }
    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::shared_ptr<FakeModelBackend> backend;
    // The poller's diagnostics the text reports, fresh for each test.
    hotkeys::HotkeyState hotkeys_;
};

TEST_F(PerformanceStatsTest, ReportsTheProcessShareSinceThePreviousRefresh) {
    set_times({0, 1000}, platform::ProcessFacts{512ull << 20, 1000});
    ASSERT_TRUE(run_engine_command("get_performance_stats", Json::object()).has_value());  // baseline
    // 800 ticks over eight processors: 100 per processor; the process used 200.
    set_times({400, 1800}, platform::ProcessFacts{512ull << 20, 1200});
    const auto stats = run_engine_command("get_performance_stats", Json::object());
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(stats->at("ram_mb"), 512);
    EXPECT_DOUBLE_EQ(stats->at("ram_process_percent").get<double>(), 3.125);
    EXPECT_EQ(stats->at("ram_percent"), 50);
    EXPECT_DOUBLE_EQ(stats->at("cpu_percent").get<double>(), 25.0);
    EXPECT_EQ(stats->at("cpu_count"), 8);
    EXPECT_EQ(stats->at("vram_mb"), 0);
    EXPECT_EQ(stats->at("vram_total_mb"), 0);
    EXPECT_EQ(stats->at("vram_percent"), 0);
    EXPECT_EQ(stats->at("model_status"), "unloaded");
    EXPECT_EQ(stats->at("current_model"), nullptr);
    EXPECT_EQ(stats->at("service"), "whisper-cpp");
    EXPECT_EQ(stats->at("is_api_service"), false);
    EXPECT_EQ(stats->at("engine"), "whisper-cpp");
    EXPECT_EQ(stats->at("last_transcription_ms"), nullptr);

    // The system information shares the snapshot: its figure is the usage
    // since this refresh, not since its own previous call.
    set_times({500, 2800}, platform::ProcessFacts{512ull << 20, 1200});
    EXPECT_DOUBLE_EQ(engine::diagnostics::collect_system_info(engine::history::history_db(), engine::voice_commands::machine_voice_command_time(), false)
                         .at("cpu_percent").get<double>(), 10.0);
}

TEST_F(PerformanceStatsTest, ModelServiceAndAdapterFigures) {
    backend->put_in_slot(engine::inference::EngineKind::Whisper, "ggml-base");
    const GpuAdapter discrete{0, "Discrete", GpuKind::Discrete, 0x10de, 2, 8ull << 30, 8ull << 30, 2ull << 30};
    sim->gpu->set_adapters({discrete});
    for (const auto& [service, api] : std::vector<std::pair<std::string, bool>>{
             {"yandex", true}, {"openai", true}, {"remote-server", true}, {"parakeet", false}}) {
        settings_cache::apply_setting_overrides({{"service", service}});
        const auto stats = diag::collect_performance_stats(*backend);
        EXPECT_EQ(stats.at("is_api_service"), api) << service;
        EXPECT_EQ(stats.at("service"), service);
        EXPECT_EQ(stats.at("model_status"), "loaded");
        EXPECT_EQ(stats.at("current_model"), "ggml-base");
        EXPECT_EQ(stats.at("vram_mb"), 2048);
        EXPECT_EQ(stats.at("vram_total_mb"), 8192);
        EXPECT_EQ(stats.at("vram_percent"), 25);
    }
    const auto info = engine::diagnostics::collect_system_info(engine::history::history_db(), engine::voice_commands::machine_voice_command_time(), false);
    EXPECT_EQ(info.at("gpu_name"), "Discrete");
    EXPECT_EQ(info.at("vram_used_mb"), 2048);
    EXPECT_EQ(info.at("vram_percent"), 25);
}

TEST_F(PerformanceStatsTest, WithoutTheOwnProcessItsFiguresAreZero) {
    set_times({0, 1000}, std::nullopt);
    const auto stats = diag::collect_performance_stats(*backend);
    EXPECT_EQ(stats.at("ram_mb"), 0);
    EXPECT_EQ(stats.at("ram_process_percent"), 0.0);
    EXPECT_EQ(stats.at("cpu_percent"), 0.0);
    EXPECT_EQ(stats.at("ram_percent"), 50);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(PerformanceStatsTest, DiagnosticsTextHasItsFifteenLines) {
    settings_cache::apply_setting_overrides({{"model_size", "small"}, {"error_reporting_enabled", true}});
    const auto bundle = run_engine_command("get_diagnostics_bundle", Json::object());
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    const std::string text = bundle->at("bundle");
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 15u) << text;
    EXPECT_EQ(lines[0], "**Brimvale diagnostics**");
    EXPECT_EQ(lines[1], "- Version: 0.1.0");
    EXPECT_TRUE(lines[2].starts_with("- OS: Simulated Linux 1.0 (kernel 6.0.0-sim, ")) << lines[2];
    EXPECT_EQ(lines[3], "- CPU cores: 8");
    EXPECT_EQ(lines[4], "- RAM total: 16384 MB");
    EXPECT_EQ(lines[5], "- GPU: unknown");
    EXPECT_EQ(lines[6], "- Service / engine: whisper-cpp / whisper-cpp");
    EXPECT_EQ(lines[7], "- Model: small");  // nothing loaded: the setting
    EXPECT_EQ(lines[8], "- Accelerator (whisper / ort): auto / auto");
    EXPECT_EQ(lines[9], "- Language: \u2014");
    EXPECT_EQ(lines[10], "- Insert method: auto");
    EXPECT_EQ(lines[11], "- LLM post-process: false");
    EXPECT_EQ(lines[12], "- Voice commands: false");
    EXPECT_EQ(lines[13], "- PTT glitches (absorbed / premature stops): 0 / 0");
    EXPECT_EQ(lines[14], "- Error reporting: true");
}

TEST_F(PerformanceStatsTest, DiagnosticsGpuAndModelLines) {
    const GpuAdapter shared{0, "Shared", GpuKind::Integrated, 0x8086, 1, 0, 0, std::nullopt};
    const GpuAdapter discrete{1, "Discrete", GpuKind::Discrete, 0x10de, 2, 8ull << 30, 8ull << 30, std::nullopt};
    auto line = [this](int index) {
        return lines_of(diag::build_diagnostics_text(*backend, hotkeys_)).at(static_cast<std::size_t>(index));
    };

    sim->gpu->set_adapters({shared});
    EXPECT_EQ(line(5), "- GPU: Shared");  // no memory figure: the name alone
    sim->gpu->set_adapters({shared, discrete});
    EXPECT_EQ(line(5), "- GPU: Discrete (8192 MB VRAM)");

    EXPECT_EQ(line(7), "- Model: \u2014");  // neither loaded nor set
    settings_cache::apply_setting_overrides({{"model_size", "small"}});
    backend->put_in_slot(engine::inference::EngineKind::Whisper, "ggml-large-v3");
    EXPECT_EQ(line(7), "- Model: ggml-large-v3");
}

TEST_F(PerformanceStatsTest, DiagnosticsPttLineCountsTheWiredHotkeyState) {
    hotkeys_.add_release_glitch();
    hotkeys_.add_release_glitch();
    hotkeys_.add_premature_stop();
    // Another poller's counts are not these.
    hotkeys::HotkeyState other;
    for (int i = 0; i < 5; ++i) other.add_premature_stop();
    const std::string expected = "- PTT glitches (absorbed / premature stops): 2 / 1";
    EXPECT_EQ(lines_of(diag::build_diagnostics_text(*backend, hotkeys_)).at(13), expected);
    const auto bundle = run_engine_command("get_diagnostics_bundle", Json::object());
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(lines_of(bundle->at("bundle").get<std::string>()).at(13), expected);
}

TEST_F(PerformanceStatsTest, ExportDiagnosticsWritesTheSameText) {
    const fs::path target = make_temp_dir("diag-export") / "diagnostics.md";
    const auto answer = run_engine_command("export_diagnostics", Json{{"path", target.string()}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"status", "ok"}, {"path", target.string()}}));
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, diag::build_diagnostics_text(*backend, hotkeys_));

    const auto missing = diag::export_diagnostics(*backend, hotkeys_, Json{{"path", 7}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AppErrorKind::Command);
    EXPECT_EQ(missing.error().message(), "Missing 'path' parameter");

    auto fs_sim = std::make_shared<platform::sim::SimFileSystem>();
    fs_sim->fail(platform::sim::FsOp::OpenWrite, target, std::make_error_code(std::errc::no_space_on_device));
    platform::install_file_system(fs_sim);
    const auto refused = diag::export_diagnostics(*backend, hotkeys_, Json{{"path", target.string()}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Engine);
    EXPECT_EQ(refused.error().message(),
              "Failed to write diagnostics to " + target.string() + ": " +
                  std::make_error_code(std::errc::no_space_on_device).message());
}

TEST(SecretRedaction, RemovesStoredKeysAndUrlCredentials) {
    namespace er = reporting;
    const std::vector<std::string> secrets = {"sk-live-0123456789", "sk-live-0123456789abcdef", "short"};
    struct Row {
        const char* text;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"HTTP 401: {\"error\":\"bad key sk-live-0123456789abcdef\"}", "HTTP 401: {\"error\":\"bad key [redacted]\"}"},
        {"key=sk-live-0123456789 and again sk-live-0123456789", "key=[redacted] and again [redacted]"},
        {"a short word stays", "a short word stays"},
        {"GET https://bob:hunter22@relay.example/bv?x=1 failed",
         "GET https://[redacted]@relay.example/bv?x=[redacted] failed"},
        {"\"http://h/v1?api_key=K#access_token=T\" and (hxxp)", "\"http://h/v1?api_key=[redacted]#access_token=[redacted]\" and (hxxp)"},
        {"ws://token@host:9/ and http://plain.example/a@b", "ws://[redacted]@host:9/ and http://plain.example/a@b"},
        {"no url here @ all", "no url here @ all"},
    };
    for (const auto& row : rows) EXPECT_EQ(er::redact_secrets(row.text, secrets), row.expected) << row.text;
}

TEST_F(PerformanceStatsTest, DiagnosticsTextCarriesNoStoredKey) {
    const std::string key = "sk-proj-ABCDEFGH12345678";
    settings_cache::apply_setting_overrides(
        {{"openai_api_key", key}, {"model_size", "https://bob:hunter22@models.example/small"}, {"language", key}});
    const auto text = diag::build_diagnostics_text(*backend, hotkeys_);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
    EXPECT_NE(text.find("- Model: https://[redacted]@models.example/small\n"), std::string::npos) << text;

    const fs::path target = make_temp_dir("diag-secret") / "d.md";
    ASSERT_TRUE(diag::export_diagnostics(*backend, hotkeys_, Json{{"path", target.string()}}).has_value());
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.find(key), std::string::npos);
}

void write_bytes(const fs::path& file, std::size_t count) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(count, 'x');
}

TEST_F(PerformanceStatsTest, ClearCacheEmptiesBothTempFoldersAndKeepsThem) {
    const fs::path cache_temp = data_paths::data_paths().cache_dir / "temp";
    const fs::path recordings_temp = data_paths::recordings_dir() / "temp";

    // Both folders missing: nothing to do, no error.
    EXPECT_EQ(run_engine_command("clear_cache", Json::object()),
              (Json{{"success", true}, {"cleared_bytes", 0}, {"cleared_mb", 0.0}, {"cleared_files", 0},
                    {"errors", nullptr}}));

    write_bytes(cache_temp / "a.wav", 1000);
    write_bytes(cache_temp / "chunks" / "1.bin", 500);
    write_bytes(cache_temp / "chunks" / "deep" / "2.bin", 524);
    write_bytes(recordings_temp / "held.wav", 1 << 20);
    write_bytes(recordings_temp / "b.wav", 3000);

    // A file that cannot be removed stays and is reported; the others go.
    auto fs_sim = std::make_shared<platform::sim::SimFileSystem>();
    fs_sim->fail(platform::sim::FsOp::Remove, recordings_temp / "held.wav",
                 std::make_error_code(std::errc::device_or_resource_busy));
    platform::install_file_system(fs_sim);

    const auto answer = run_engine_command("clear_cache", Json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->at("success"), true);
    EXPECT_EQ(answer->at("cleared_bytes"), 1000 + 500 + 524 + 3000);
    EXPECT_EQ(answer->at("cleared_files"), 3);
    EXPECT_DOUBLE_EQ(answer->at("cleared_mb").get<double>(), 0.0);
    ASSERT_EQ(answer->at("errors").size(), 1u);
    EXPECT_TRUE(answer->at("errors")[0].get<std::string>().starts_with((recordings_temp / "held.wav").string() + ": "))
        << answer->at("errors");

    EXPECT_TRUE(fs::is_directory(cache_temp));
    EXPECT_TRUE(fs::is_empty(cache_temp));
    EXPECT_TRUE(fs::exists(recordings_temp / "held.wav"));
    EXPECT_FALSE(fs::exists(recordings_temp / "b.wav"));
}

TEST(DirSize, CountsFilesRecursivelyAndMissingFoldersAsZero) {
    const fs::path root = make_temp_dir("dir-size");
    write_bytes(root / "a", 10);
    write_bytes(root / "x" / "y" / "b", 32);
    EXPECT_EQ(diag::dir_size(root), 42u);
    EXPECT_EQ(diag::dir_size(root / "missing"), 0u);
}

}  // namespace
}  // namespace brimvale::testing
