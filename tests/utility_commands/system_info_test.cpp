#include "engine/diagnostics/system_info.hpp"

#include "command_surface/command_test_support.hpp"
#include "data/data_paths.hpp"
#include "engine/diagnostics/system_snapshot.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/history/history_db.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "platform/linux/proc_system_facts.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "support/model_fakes.hpp"
#include "support/history_fakes.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
namespace uc = engine::utility_commands;
namespace diag = engine::diagnostics;

TEST(ProcSystemFacts, ParsesTheKernelFiles) {
    const auto memory = platform::linux::parse_meminfo(
        "MemTotal:       16303428 kB\nMemFree:         1208360 kB\nMemAvailable:    9821112 kB\n");
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->total, 16303428ull * 1024);
    EXPECT_EQ(memory->available, 9821112ull * 1024);
    EXPECT_FALSE(platform::linux::parse_meminfo("MemFree: 1 kB\n").has_value());

    const auto cpu = platform::linux::parse_cpuinfo(
        "processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\n\nprocessor\t: 1\nmodel name\t: Example CPU @ 3.0GHz\n");
    EXPECT_EQ(cpu.model, "Example CPU @ 3.0GHz");
    EXPECT_EQ(cpu.logical_count, 2u);

    // user nice system idle iowait irq softirq steal guest guest_nice
    const auto times = platform::linux::parse_proc_stat("cpu  10 2 3 100 5 1 1 0 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\n");
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ(times->total, 122u);
    EXPECT_EQ(times->busy, 17u);

    const auto os = platform::linux::parse_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                                      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(os.name, "Debian GNU/Linux");
    EXPECT_EQ(os.version, "12");
}

TEST(ProcSystemFacts, ReadsThisMachine) {
    platform::linux::ProcSystemFacts facts;
    const auto memory = facts.memory();
    ASSERT_TRUE(memory.has_value()) << memory.error();
    EXPECT_GT(memory->total, 0u);
    EXPECT_LE(memory->available, memory->total);
    EXPECT_GT(facts.cpu()->logical_count, 0u);
    EXPECT_FALSE(facts.os().kernel_version.empty());
    EXPECT_TRUE(facts.free_disk_bytes("/").has_value());
    EXPECT_FALSE(facts.free_disk_bytes("/no/such/folder").has_value());
}

TEST(SystemInfoFigures, RoundAsTheInterfaceShowsThem) {
    EXPECT_EQ(diag::bytes_to_mb((3ull << 20) + 1), 3u);
    EXPECT_EQ(diag::percent_of(1, 3), 33u);
    EXPECT_EQ(diag::percent_of(2, 3), 67u);
    EXPECT_EQ(diag::percent_of(5, 0), 0u);
    EXPECT_DOUBLE_EQ(diag::bytes_to_gb_one_decimal((1ull << 30) * 3 / 2), 1.5);
    EXPECT_DOUBLE_EQ(diag::bytes_to_gb_one_decimal(0), 0.0);
}

class SystemInfoTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        engine::diagnostics::reset_system_snapshot();
        uc::register_utility_commands(handlers_, neutral_model_backend(), engine::history::history_db(),
                                      engine::audio::recorder(), hotkeys_,
                                      engine::voice_commands::machine_voice_command_time(), [] { return false; });
    }
    void TearDown() override {
        (void)engine::history::take_history_db();
        EngineCommandTest::TearDown();
    }
    std::shared_ptr<platform::sim::SimPlatform> sim;
    hotkeys::HotkeyState hotkeys_;
};

TEST_F(SystemInfoTest, DescribesTheSimulatedMachineThroughTheCommand) {
    auto state = sim->system_facts->state();
    state.cpu_times = {100, 1000};
    sim->system_facts->set_state(state);
    ASSERT_TRUE(run_engine_command("get_system_info", Json::object()).has_value());  // baseline of the usage
    state.cpu_times = {400, 2000};
    sim->system_facts->set_state(state);

    const auto info = run_engine_command("get_system_info", Json::object());
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->at("platform"), "linux");
    EXPECT_EQ(info->at("platform_version"), "Simulated Linux 1.0");
    EXPECT_EQ(info->at("kernel_version"), "6.0.0-sim");
    EXPECT_EQ(info->at("app_version"), "0.1.0");
    EXPECT_EQ(info->at("ram_total_mb"), 16384);
    EXPECT_EQ(info->at("ram_used_mb"), 8192);
    EXPECT_EQ(info->at("ram_percent"), 50);
    EXPECT_EQ(info->at("cpu_count"), 8);
    EXPECT_EQ(info->at("cpu_model"), "Simulated CPU");
    EXPECT_DOUBLE_EQ(info->at("cpu_percent").get<double>(), 30.0);
    EXPECT_EQ(info->at("engine"), "whisper-cpp");
    EXPECT_DOUBLE_EQ(info->at("disk_free_gb").get<double>(), 100.0);
    // No adapter: no GPU and no video memory.
    EXPECT_EQ(info->at("gpu_available"), false);
    EXPECT_EQ(info->at("gpu_name"), nullptr);
    EXPECT_EQ(info->at("vram_total_mb"), 0);
    EXPECT_EQ(info->at("vram_used_mb"), 0);
    EXPECT_EQ(info->at("vram_percent"), 0);
    // Without the history database the statistics are empty.
    EXPECT_EQ(info->at("voice_commands").at("total_fires"), 0);
    EXPECT_EQ(info->at("voice_commands").at("top_commands"), Json::array());
}

TEST_F(SystemInfoTest, UnreadableFiguresBecomeZeros) {
    auto state = sim->system_facts->state();
    state.error = "no /proc";
    sim->system_facts->set_state(state);
    const auto info = run_engine_command("get_system_info", Json::object());
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->at("ram_total_mb"), 0);
    EXPECT_EQ(info->at("ram_percent"), 0);
    EXPECT_EQ(info->at("cpu_count"), 0);
    EXPECT_DOUBLE_EQ(info->at("disk_free_gb").get<double>(), 0.0);
    EXPECT_EQ(info->at("platform_version"), " ");
}

TEST_F(SystemInfoTest, ReportsTheGraphicsAdapterThatComesFirst) {
    platform::GpuAdapter integrated{0, "Integrated", platform::GpuKind::Integrated, 0x8086, 0x1, 0, 0, std::nullopt};
    platform::GpuAdapter discrete{1, "Discrete", platform::GpuKind::Discrete, 0x10de, 0x2, 8ull << 30, 8ull << 30,
                                  std::nullopt};
    sim->gpu->set_adapters({integrated, discrete});
    engine::inference::invalidate_gpu_cache();
    const auto info = diag::collect_system_info(engine::history::history_db(), engine::voice_commands::machine_voice_command_time(), false);
    engine::inference::invalidate_gpu_cache();
    EXPECT_EQ(info.at("gpu_available"), true);
    EXPECT_EQ(info.at("gpu_name"), "Discrete");
    EXPECT_EQ(info.at("vram_total_mb"), 8192);
}

TEST_F(SystemInfoTest, VoiceCommandFiguresComeFromSettingsStatisticsAndTodaysAuditLog) {
    settings_cache::apply_setting_overrides({{"voice_commands_enabled", true},
                                             {"voice_commands_prefix_en", "computer"},
                                             {"voice_commands_list", Json::array({Json::object(), Json::object()})}});
    const fs::path db_file = make_temp_dir("vc-stats") / "history.db";
    auto db = engine::history::Connection::open(db_file);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE voice_command_stats (command_id TEXT PRIMARY KEY, fire_count INTEGER NOT NULL, "
                         "last_fired_at INTEGER NOT NULL);"
                         "INSERT INTO voice_command_stats VALUES ('a',1,10),('b',7,10),('c',3,10),('d',3,20),"
                         "('e',2,10),('f',9,10),('g',1,20);")
                    .has_value());
    engine::history::install_history_db(std::move(*db));

    // 23:30 UTC on 1 March, already 2 March locally: the audit writer's file
    // carries the UTC date.
    using namespace std::chrono;
    const auto instant = sys_days(year{2026} / 3 / 1) + 23h + 30min;
    const engine::voice_commands::VoiceCommandTime evening{
        [] { return steady_clock::now(); }, [](milliseconds) {}, engine::history::fixed_local_clock(instant, hours(2))};
    const fs::path audit = data_paths::logs_dir() / "voice-commands.2026-03-01.log";
    const fs::path local_day = data_paths::logs_dir() / "voice-commands.2026-03-02.log";
    fs::create_directories(audit.parent_path());
    std::ofstream(audit) << std::string(1500, 'x');
    std::ofstream(local_day) << std::string(5000, 'x');

    const auto vc = diag::collect_system_info(engine::history::history_db(), evening, false).at("voice_commands");
    fs::remove(audit);
    fs::remove(local_day);
    EXPECT_EQ(vc.at("enabled"), true);
    EXPECT_EQ(vc.at("prefix_en"), "computer");
    EXPECT_EQ(vc.at("prefix_ru"), "");
    EXPECT_EQ(vc.at("audit_log_enabled"), true);
    EXPECT_EQ(vc.at("command_count"), 2);
    EXPECT_EQ(vc.at("total_fires"), 26);
    const Json top = vc.at("top_commands");
    ASSERT_EQ(top.size(), diag::kTopVoiceCommands);
    std::vector<std::string> order;
    for (const auto& row : top) order.push_back(row.at("command_id"));
    EXPECT_EQ(order, (std::vector<std::string>{"f", "b", "d", "c", "e"}));
    EXPECT_EQ(top[0], (Json{{"command_id", "f"}, {"fire_count", 9}, {"last_fired_at", 10}}));
    EXPECT_EQ(vc.at("audit_log_size_kb_today"), 1);

    settings_cache::apply_setting_overrides({{"voice_commands_list", "not a list"}});
    EXPECT_EQ(diag::collect_system_info(engine::history::history_db(), engine::voice_commands::machine_voice_command_time(), false).at("voice_commands").at("command_count"), 0);
}

}  // namespace
}  // namespace brimvale::testing
