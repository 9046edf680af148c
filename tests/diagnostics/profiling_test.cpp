/*
 * Sends get_profiling_data through the command router on a simulated platform and checks both the
 * JSON answer and the report that autosave leaves in the cache folder. Settings overrides choose
 * the level, the format and whether anything is saved, while the simulated system facts supply the
 * figures. Processor load is worked out between successive readings, so the order of
 * set_cpu_times, the snapshot reset and profiling() matters. The last test calls
 * save_profiling_report directly with a fixed time.
 */
#include "engine/diagnostics/profiling.hpp"

#include "command_surface/command_test_support.hpp"
#include "data/data_paths.hpp"
#include "engine/diagnostics/diagnostics_commands.hpp"
#include "engine/diagnostics/system_snapshot.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"
#include "support/model_fakes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
namespace diag = engine::diagnostics;

class ProfilingTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        clear_data_root();
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        // Drops any processor reading kept from an earlier test, so that the first one here has
        // nothing to compare with.
        diag::reset_system_snapshot();
        diag::register_diagnostics_commands(handlers_, neutral_model_backend());
    }
    // Reads the whole state, changes one field and writes it back, so the memory figures stay as
    // they were.
    void set_cpu_times(platform::CpuTimes times) {
        auto state = sim->system_facts->state();
        state.cpu_times = times;
        sim->system_facts->set_state(state);
    }
    // A failed command is recorded as a test failure and an empty Json is returned, so a caller
    // sees a missing key rather than reading an absent value.
    Json profiling() {
        auto answer = run_engine_command("get_profiling_data", Json::object());
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Json());
    }
    static fs::path report_dir() { return data_paths::data_paths().cache_dir / diag::kProfilingFolder; }
    // With the error code overload a missing folder gives an empty range instead of throwing, so
    // "never created" and "empty" both read as no reports.
    static std::vector<fs::path> reports() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(report_dir(), ec)) out.push_back(e.path());
        return out;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Filled in by make_sim_platform during SetUp and kept so that tests can change the simulated
    // facts after the platform is installed.
    std::shared_ptr<platform::sim::SimPlatform> sim;
};

TEST_F(ProfilingTest, OffAnswersOnlyThatItIsDisabledAndWritesNothing) {
    // Autosave is on while profiling itself is off, which shows that the save depends on both.
    settings_cache::apply_setting_overrides({{"profiling_report_autosave", true}});
    EXPECT_EQ(profiling(), (Json{{"enabled", false}, {"message", "Profiling is disabled"}}));
    EXPECT_TRUE(reports().empty());
}

TEST_F(ProfilingTest, TheLevelDecidesWhetherTheProcessorBlockIsThere) {
    settings_cache::apply_setting_overrides({{"profiling_enabled", true}});
    // The default level is "minimal"; an unknown text and a different case
    // count as minimal too.
    for (const Json& level : {Json(nullptr), Json("minimal"), Json("verbose"), Json("Normal")}) {
        settings_cache::apply_setting_overrides({{"profiling_level", level}});
        const Json answer = profiling();
        SCOPED_TRACE(answer.dump());
        EXPECT_EQ(answer.at("enabled"), true);
        // Unknown text comes back as it was given, for example "verbose", although it is treated
        // as minimal. Only a null level is reported as "minimal".
        EXPECT_EQ(answer.at("level"), level.is_null() ? Json("minimal") : level);
        // 512 MiB resident; 8 of 16 GiB available.
        EXPECT_EQ(answer.at("metrics"), (Json{{"memory", {{"process_mb", 512}, {"system_percent", 50}}}}));
    }

    for (const char* level : {"normal", "detailed"}) {
        settings_cache::apply_setting_overrides({{"profiling_level", level}});
        // Without this, "detailed" would compare its first reading with the last one taken for
        // "normal" and not start from 0.
        diag::reset_system_snapshot();
        set_cpu_times({0, 1000});
        // The first reading has nothing to compare with: 0, still a number.
        EXPECT_EQ(profiling().at("metrics").at("cpu"), (Json{{"count", 8}, {"percent", 0.0}})) << level;
        // Since the first reading the figures have risen by 400 and 800, and 400 / 800 gives 50
        // percent.
        set_cpu_times({400, 1800});
        const Json metrics = profiling().at("metrics");
        EXPECT_EQ(metrics.at("cpu"), (Json{{"count", 8}, {"percent", 50.0}})) << level;
        EXPECT_EQ(metrics.at("memory"), (Json{{"process_mb", 512}, {"system_percent", 50}}));
    }
}

TEST_F(ProfilingTest, MissingFiguresAreZero) {
    // The process figures are absent and the state also carries an error. The answer must keep its
    // shape, with zeros rather than nulls or missing keys.
    auto state = sim->system_facts->state();
    state.process.reset();
    state.error = "unreadable";
    sim->system_facts->set_state(state);
    settings_cache::apply_setting_overrides({{"profiling_enabled", true}, {"profiling_level", "normal"}});
    EXPECT_EQ(profiling().at("metrics"), (Json{{"memory", {{"process_mb", 0}, {"system_percent", 0}}},
                                               {"cpu", {{"count", 0}, {"percent", 0.0}}}}));
}

TEST_F(ProfilingTest, AutosaveWritesAnHtmlPageOnlyForLowerCaseHtml) {
    settings_cache::apply_setting_overrides(
        {{"profiling_enabled", true}, {"profiling_report_autosave", true}, {"profiling_report_format", "html"}});
    LogCapture logs;
    const Json answer = profiling();

    auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    // The match results point into this string, and m[1] is read further down, so it needs a name
    // and a lifetime beyond the match.
    const std::string name = files[0].filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(profiling_(\d{8}_\d{6})\.html)"))) << name;
    // The time stamp is not known beforehand, so it is taken from the file name. The title must
    // carry the same one.
    EXPECT_EQ(read(files[0]), "<!DOCTYPE html><html><head><title>Brimvale Profiling Report " + m[1].str() +
                                  "</title></head><body><h1>Profiling Report</h1><pre>" + answer.dump(2) +
                                  "</pre></body></html>");
    EXPECT_EQ(logs.count(log::Level::Info, "[Profiling] Report saved: " + files[0].string()), 1u);

    // Clears the first report, so that the single file found next can only come from the second
    // run.
    fs::remove_all(report_dir());
    settings_cache::apply_setting_overrides({{"profiling_report_format", "HTML"}});
    const Json second = profiling();
    files = reports();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".json");
    EXPECT_EQ(read(files[0]), second.dump(2));
}

TEST_F(ProfilingTest, AFailedSaveIsLoggedAndTheAnswerStands) {
    fs::create_directories(report_dir().parent_path());
    // An ordinary file at the folder's path makes creating the folder fail. The parent has to
    // exist first, or this file could not be written.
    std::ofstream(report_dir()) << "a file where the folder should be";
    settings_cache::apply_setting_overrides({{"profiling_enabled", true}, {"profiling_report_autosave", true}});
    LogCapture logs;
    EXPECT_EQ(profiling().at("enabled"), true);
    const auto warned = logs.containing("Failed to auto-save profiling report: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_NE(warned[0].message.find("Failed to create profiling dir: "), std::string::npos) << warned[0].message;
}

TEST(ProfilingReport, TwoReportsInOneSecondShareTheFile) {
    // Neither of the last two levels exists yet, so the save has to create both.
    const fs::path folder = make_temp_dir("profiling") / "nested" / "profiling";
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so month 0 is written as 01 in the file name.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    ASSERT_TRUE(diag::save_profiling_report(Json{{"n", 1}}, "json", folder, local).has_value());
    // The name is only as fine as one second, so the second save replaces the first: the file
    // holds n = 2.
    const auto saved = diag::save_profiling_report(Json{{"n", 2}}, "json", folder, local);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(saved->filename(), "profiling_20260102_030405.json");
    std::ifstream in(*saved);
    EXPECT_EQ(Json::parse(in), (Json{{"n", 2}}));
    // Counts every entry in the folder, so a leftover temporary file would fail the test too.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace brimvale::testing
