/*
 * Exercises logging from its settings to the finished line. Settings and resource JSON is parsed
 * into a level, suppressed targets and colours; a LogPlugin then filters records by target and
 * hands the kept lines to its outputs. The parser and filter tests work on values in memory, with
 * a fixed clock and terminal so that the lines are repeatable. The configure_logging tests work on
 * the shared data root and clear it first. Tests that replace the log backend or the file system
 * change state for the whole process, so their order of install, call and restore matters.
 */
#include "data/data_paths.hpp"
#include "log/log_plugin.hpp"
#include "startup/logging_setup.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brimvale::logging {
namespace {

using log::Level;

// Level names match in any letter case, and both "Warning" and "WARN" mean Warn. Whatever cannot
// be used falls back to Info: a number, a missing key, an array, broken JSON or no text. "off"
// falls back too, so this setting cannot silence the log although LevelFilter has an Off value.
TEST(LoggingLevel, FromTheSettingsFile) {
    const std::vector<std::pair<std::optional<std::string>, LevelFilter>> cases = {
        {R"({"logging_level": "debug"})", LevelFilter::Debug},
        {R"({"logging_level": "Warning"})", LevelFilter::Warn},
        {R"({"logging_level": "WARN"})", LevelFilter::Warn},
        {R"({"logging_level": "trace"})", LevelFilter::Trace},
        {R"({"logging_level": "Error"})", LevelFilter::Error},
        {R"({"logging_level": "off"})", LevelFilter::Info},
        {R"({"logging_level": 5})", LevelFilter::Info},
        {R"({})", LevelFilter::Info},
        {R"([])", LevelFilter::Info},
        {"{", LevelFilter::Info},
        {std::nullopt, LevelFilter::Info},
    };
    for (const auto& [text, level] : cases) {
        // The last case holds no text, so a label takes its place in the trace.
        SCOPED_TRACE(text.value_or("<unreadable>"));
        EXPECT_EQ(logging_level_from_settings(text), level);
    }
}

// Elements that are not text are skipped one by one instead of spoiling the list: 3 and null go,
// "a::b" and "c" stay in their order. A bare string is not taken as a list of one.
TEST(SuppressedTargets, TextElementsInOrder) {
    EXPECT_EQ(suppressed_targets_from_settings(R"({"suppress_loggers": ["a::b", 3, "c", null]})"),
              (std::vector<std::string>{"a::b", "c"}));
    EXPECT_TRUE(suppressed_targets_from_settings(R"({"suppress_loggers": "a"})").empty());
    EXPECT_TRUE(suppressed_targets_from_settings(std::nullopt).empty());
}

TEST(LogColours, FromTheResource) {
    // Only a reset: no effect at all.
    auto only_reset = color_config_from_resource(R"({"ansi_reset": "<R>"})");
    // The default reset sequence stays in force, because a reset counts only together with level
    // colours. The resource below has both, and there "<R>" is taken.
    EXPECT_EQ(only_reset.reset, "\x1b[0m");
    EXPECT_TRUE(only_reset.level_colors.empty());

    // Names are upper-cased; "warning" is not a level name.
    auto colours = color_config_from_resource(
        R"({"ansi_reset": "<R>", "level_colors": {"warn": {"ansi": "<W>"}, "WARNING": {"ansi": "<X>"},
            "info": {"ansi": 3}, "debug": "<D>"}})");
    EXPECT_EQ(colours.reset, "<R>");
    // Two entries drop out: "info" because its ansi is a number, "debug" because it is a bare
    // string and not an object with an ansi member. "WARNING" is stored but colours nothing here,
    // since the Warn level looks itself up as "WARN".
    EXPECT_EQ(colours.level_colors, (std::map<std::string, std::string>{{"WARN", "<W>"}, {"WARNING", "<X>"}}));
    const std::string warn = format_log_line(Level::Warn, "x", "m", colours, {true, 200}, "00:00:00");
    EXPECT_NE(warn.find("<W>WARN "), std::string::npos);

    EXPECT_TRUE(color_config_from_resource("not json").level_colors.empty());
    EXPECT_TRUE(color_config_from_resource(std::nullopt).level_colors.empty());
}

// Keeps lines in a vector that belongs to the test, so the test can read them while the plugin
// owns this output. The vector must outlive the plugin.
class RecordingOutput final : public LineOutput {
public:
    explicit RecordingOutput(std::vector<std::string>& lines) : lines_(lines) {}
    void write(Level, std::string_view, const std::string& line) override { lines_.push_back(line); }

private:
    std::vector<std::string>& lines_;
};

// Builds a plugin with a single recording output. Terminal state and time are fixed functions, so
// nothing depends on the machine running the test.
LogPlugin make_plugin(LogPluginConfig config, std::vector<std::string>& lines) {
    std::vector<std::unique_ptr<LineOutput>> outputs;
    outputs.push_back(std::make_unique<RecordingOutput>(lines));
    LogEnvironment env;
    env.terminal = [] { return TerminalState{false, 120}; };
    env.local_time = [] { return std::string("10:00:00"); };
    return LogPlugin(std::move(config), std::move(outputs), std::move(env));
}

TEST(LogPluginFilter, MostSpecificTargetWinsAndSuppressionCoversChildren) {
    LogPluginConfig config;
    config.default_level = LevelFilter::Info;
    // Order matters just for entries with the same name: tray is set to Error, then Off, and Off
    // holds. Between different names the longest one that covers the target decides, wherever it
    // stands in the list.
    config.target_levels = {
        {kWindowingTarget, LevelFilter::Warn},
        {"brimvale_lib::engine", LevelFilter::Off},
        {"brimvale_lib::engine::audio", LevelFilter::Debug},
        {"brimvale_lib::tray", LevelFilter::Error},
        {"brimvale_lib::tray", LevelFilter::Off},  // the later setting of a name wins
    };
    std::vector<std::string> lines;
    LogPlugin plugin = make_plugin(config, lines);

    struct Case {
        Level level;
        const char* target;
        bool kept;
    };
    // For engine::audio::capture both engine (Off) and engine::audio (Debug) apply; the longer
    // name wins, so Debug is kept and Trace is not. A name covers whole "::" parts, which leaves
    // engineering at the default Info.
    const std::vector<Case> cases = {
        {Level::Info, "brimvale_lib::data_paths", true},
        {Level::Debug, "brimvale_lib::data_paths", false},
        {Level::Info, "brimvale_lib::shell::gtk", false},
        {Level::Warn, "brimvale_lib::shell::gtk", true},
        {Level::Info, "brimvale_lib::shell::ipc", true},
        {Level::Error, "brimvale_lib::engine", false},
        {Level::Error, "brimvale_lib::engine::router", false},
        {Level::Debug, "brimvale_lib::engine::audio::capture", true},
        {Level::Trace, "brimvale_lib::engine::audio::capture", false},
        {Level::Info, "brimvale_lib::engineering", true},  // not below "engine"
        {Level::Error, "brimvale_lib::tray", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The vector is shared by all cases, so without this the count would include earlier
        // records.
        lines.clear();
        plugin.write(c.level, c.target, "m");
        EXPECT_EQ(lines.size(), c.kept ? 1u : 0u);
    }
    // enabled() is asked about a level without a target, so it must say yes as soon as one target
    // could keep it. The default is Info, but engine::audio lets Debug through; no entry reaches
    // Trace.
    EXPECT_TRUE(plugin.enabled(Level::Debug)) << "some target keeps debug records";
    EXPECT_FALSE(plugin.enabled(Level::Trace));
}

TEST(LogFrontEnd, RecordsBeforeTheLoggerExistsAreDiscarded) {
    // The backend is shared by the process, so one installed earlier is removed first.
    log::install_backend(nullptr);
    EXPECT_FALSE(log::enabled(Level::Error));
    log::error("brimvale_lib", "dropped {}", 1);  // must not crash or print
}

TEST(LogPluginOutputs, LogFileGetsThePlainLine) {
    LogPluginConfig config;
    config.logs_dir = testing::make_temp_dir("logs");
    auto outputs = standard_outputs(config);
    LogEnvironment env;
    env.terminal = [] { return TerminalState{false, 120}; };
    env.local_time = [] { return std::string("10:00:00"); };
    // The config is copied, not moved, because its logs_dir is needed again below.
    LogPlugin plugin(config, std::move(outputs), env);
    plugin.write(Level::Info, "brimvale_lib::settings_cache", "one\ntwo");
    // The plugin is still alive here, so the line must reach the file during write() and not when
    // the plugin is destroyed.
    std::ifstream in(config.logs_dir / "shell.log");
    std::stringstream ss;
    ss << in.rdbuf();
    // Later lines of a message are indented to the column where its text began: "[10:00:00] " is
    // 11 characters, "[INFO ] " 8 and "[SETTINGS] " 11, together 30.
    EXPECT_EQ(ss.str(), "[10:00:00] [INFO ] [SETTINGS] one\n" + std::string(30, ' ') + "two\n");
}

}  // namespace
}  // namespace brimvale::logging


namespace brimvale::logging {
namespace {

TEST(ConfigureLogging, ReadsTheFileOnDiskAndPreparesTheLogsFolder) {
    testing::clear_data_root();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before configure_logging reads it.
    std::ofstream(data_paths::settings_path())
        << R"({"logging_level": "debug", "suppress_loggers": ["brimvale_lib::tray", "brimvale_lib::shell::gtk"]})";
    const LogPluginConfig config = configure_logging();
    EXPECT_EQ(config.default_level, LevelFilter::Debug);
    EXPECT_EQ(config.logs_dir, data_paths::logs_dir());
    EXPECT_TRUE(std::filesystem::is_directory(config.logs_dir));
    // The windowing target is set to Warn before the user's list is added, which is why it appears
    // twice. Putting the user's entries first would let Warn undo their Off.
    const std::vector<std::pair<std::string, LevelFilter>> expected = {
        {"brimvale_lib::shell::gtk", LevelFilter::Warn},
        {"brimvale_lib::tray", LevelFilter::Off},
        {"brimvale_lib::shell::gtk", LevelFilter::Off},  // named in the list: the last setting wins
    };
    EXPECT_EQ(config.target_levels, expected);
    EXPECT_FALSE(config.colors.level_colors.empty()) << "the bundled logging_config.json is read";
}

TEST(ConfigureLogging, AFolderThatCannotBeMadeIsReportedAndLoggingGoesOn) {
    testing::clear_data_root();
    auto disk = std::make_shared<platform::sim::SimFileSystem>();
    // The failure is tied to this one operation and path.
    disk->fail(platform::sim::FsOp::CreateDirectories, data_paths::logs_dir(),
               std::make_error_code(std::errc::permission_denied));
    platform::install_file_system(disk);
    ::testing::internal::CaptureStderr();
    const LogPluginConfig config = configure_logging();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The simulated disk is removed before the checks, so its failure cannot leak into later
    // tests.
    platform::install_file_system(nullptr);
    EXPECT_EQ(err, "Warning: failed to create logs directory " + data_paths::logs_dir().string() + ": " +
                       std::make_error_code(std::errc::permission_denied).message() + "\n");
    EXPECT_EQ(config.default_level, LevelFilter::Info) << "no settings file: Info";
    // The path stays in the config even though the folder could not be made.
    EXPECT_EQ(config.logs_dir, data_paths::logs_dir());
}

}  // namespace
}  // namespace brimvale::logging
