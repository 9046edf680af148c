#include "engine/utility_commands/utility_commands.hpp"

#include "command_surface/command_test_support.hpp"
#include "desktop/autostart_commands.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/hallucination_filter/hallucination_filter.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "runtime/relaunch.hpp"
#include "settings/settings_file.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "support/model_fakes.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
namespace uc = engine::utility_commands;

class UtilityCommandsTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        engine::audio::recorder().reset();
        engine::audio::recorder().forget_retry();
        engine::audio::recorder().levels().set_current_audio_level(0.0f);
        (void)take_just_relaunched();
        uc::register_utility_commands(handlers_, neutral_model_backend(), engine::history::history_db(),
                                      engine::audio::recorder(), hotkeys_,
                                      engine::voice_commands::machine_voice_command_time(), [] { return false; });
        desktop::register_autostart_commands(handlers_);
    }
    void TearDown() override {
        engine::audio::recorder().reset();
        engine::audio::recorder().levels().set_current_audio_level(0.0f);
        EngineCommandTest::TearDown();
    }
    std::shared_ptr<platform::sim::SimPlatform> sim;
    hotkeys::HotkeyState hotkeys_;
};

TEST_F(UtilityCommandsTest, AudioLevelIsReportedOnlyWhileRecording) {
    using engine::audio::AudioState;
    struct Case {
        const char* name;
        AudioState state;
        float stored;
        Json level;
        bool recording;
    };
    const Case cases[] = {
        {"idle keeps the last level hidden", AudioState::idle(), 0.7f, 0.0, false},
        {"processing keeps the last level hidden", AudioState::processing(), 0.7f, 0.0, false},
        {"recording shows it", AudioState::recording({}), 0.5f, 0.5, true},
        {"a non-finite level is null", AudioState::recording({}), std::numeric_limits<float>::quiet_NaN(), nullptr,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine::audio::place_state(engine::audio::recorder(), c.state);
        engine::audio::recorder().levels().set_current_audio_level(c.stored);
        const auto answer = run_engine_command("get_audio_level", Json::object());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, (Json{{"level", c.level}, {"is_recording", c.recording}}));
    }
}

TEST_F(UtilityCommandsTest, JustRelaunchedIsSeenOnceAfterARelaunch) {
    set_just_relaunched();
    const auto first = run_engine_command("get_run_as_admin_status", Json::object());
    const auto second = run_engine_command("get_run_as_admin_status", Json::object());
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, (Json{{"enabled", false}, {"elevated", false}, {"supported", true}, {"justRelaunched", true}}));
    EXPECT_EQ(second->at("justRelaunched"), false);
}

TEST_F(UtilityCommandsTest, RunAsAdminStatusReadsTheSettingFromDiskAndTheElevation) {
    auto extras = sim->extras->state();
    extras.elevated = true;
    sim->extras->set_state(extras);
    struct Case {
        const char* file;
        bool enabled;
    };
    const Case cases[] = {
        {R"({"run_as_admin": true})", true},
        {R"({"run_as_admin": "yes"})", false},
        {R"({})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::create_directories(settings_cache::settings_path().parent_path());
        std::ofstream(settings_cache::settings_path()) << c.file;
        const auto answer = run_engine_command("get_run_as_admin_status", Json::object());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->at("enabled"), c.enabled);
        EXPECT_EQ(answer->at("elevated"), true);
    }
    // A system without elevation counts as not elevated.
    extras.supported = false;
    sim->extras->set_state(extras);
    EXPECT_EQ(run_engine_command("get_run_as_admin_status", Json::object())->at("elevated"), false);
    fs::remove(settings_cache::settings_path());
}

TEST_F(UtilityCommandsTest, CancelLlmPostprocessWithNothingRunningStillAnswersAndLeavesTheFlagSet) {
    const auto answer = run_engine_command("cancel_llm_postprocess", Json::object());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{{"cancelled", true}}));
    EXPECT_TRUE(llm_cancel_.cancel_requested());

    // A running post-processing is cancelled by the same command.
    auto registration = llm_cancel_.register_postprocess_task();
    EXPECT_FALSE(llm_cancel_.cancel_requested());
    EXPECT_EQ(*run_engine_command("cancel_llm_postprocess", Json::object()), (Json{{"cancelled", true}}));
    EXPECT_TRUE(registration.cancel.completed());
    llm_cancel_.clear_postprocess_task(registration.id);
}

TEST_F(UtilityCommandsTest, HasRetryAudioFollowsTheHeldRecording) {
    EXPECT_EQ(*run_engine_command("has_retry_audio", Json::object()), (Json{{"available", false}}));
    engine::audio::recorder().keep_for_retry({std::make_shared<const std::vector<float>>(16000, 0.0f), 1.0f});
    EXPECT_EQ(*run_engine_command("has_retry_audio", Json::object()), (Json{{"available", true}}));
    engine::audio::recorder().forget_retry();
}

// The display text of a failed result; a marker when it succeeded.
std::string display_of(const AppResult<Json>& result) {
    return result ? std::string("<succeeded: ") + result->dump() + ">" : result.error().display();
}

// The error text of an answer; a marker when it succeeded.
std::string error_of(const tl::expected<Json, std::string>& answer) {
    return answer ? std::string("<succeeded: ") + answer->dump() + ">" : answer.error();
}

Json device(const std::string& name, int index, bool is_default, int rate = 48000, int channels = 1) {
    return {{"name", name},       {"index", index},      {"is_input", true}, {"is_output", false},
            {"is_default", is_default}, {"sample_rate", rate}, {"channels", channels}};
}

TEST_F(UtilityCommandsTest, AudioDeviceListMarksTheDefaultByNameAndKeepsIndexes) {
    using platform::sim::SimInputDeviceSpec;
    struct Case {
        const char* name;
        std::function<void(platform::sim::SimAudio&)> arrange;
        Json expected;
    };
    const std::string mic(platform::sim::kMicrophoneName);
    const Case cases[] = {
        {"the default device alone", [](auto&) {}, {{"devices", {device(mic, 0, true)}}, {"default_device", mic}}},
        {"no default device",
         [](auto& audio) { audio.set_default(std::nullopt); },
         {{"devices", {device(mic, 0, false)}}, {"default_device", ""}}},
        {"two devices named like the default",
         [&](auto& audio) {
             audio.add_device(SimInputDeviceSpec{"twin", mic, "", {44100, 2, platform::SampleFormat::I16}, {}});
         },
         {{"devices", {device(mic, 0, true), device(mic, 1, true, 44100, 2)}}, {"default_device", mic}}},
        {"a device without a readable name leaves a gap",
         [](auto& audio) {
             audio.add_device(SimInputDeviceSpec{"nameless", "", "", {16000, 1, platform::SampleFormat::F32}, {}});
             audio.add_device(SimInputDeviceSpec{"usb", "USB Mic", "", {16000, 1, platform::SampleFormat::F32}, {}});
         },
         {{"devices", {device(mic, 0, true), device("USB Mic", 2, false, 16000, 1)}}, {"default_device", mic}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        c.arrange(*sim->audio);
        LogCapture logs;
        for (const char* command : {"get_audio_devices", "refresh_audio_devices"}) {
            const auto answer = run_engine_command(command, Json::object());
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, c.expected) << command;
        }
        EXPECT_EQ(logs.count(log::Level::Info, fmt::format("Enumerated {} input devices (default: '{}')",
                                                           c.expected["devices"].size(),
                                                           c.expected["default_device"].get<std::string>())),
                  2u);
    }
}

TEST_F(UtilityCommandsTest, AudioDeviceNameFailureIsLoggedAndEnumerationFailureAnswered) {
    sim->audio->add_device(platform::sim::SimInputDeviceSpec{"nameless", "", "", {}, {}});
    LogCapture logs;
    ASSERT_TRUE(run_engine_command("get_audio_devices", Json::object()).has_value());
    EXPECT_EQ(logs.count(log::Level::Warn, "Failed to get device name for index 1: failed to retrieve device name"), 1u);

    sim->audio->fail_listing("server gone");
    EXPECT_EQ(error_of(run_engine_command("get_audio_devices", Json::object())),
              "Audio device error: Failed to enumerate input devices: server gone");
}

TEST_F(UtilityCommandsTest, FrontendErrorReportsTakeDefaultsForMissingOrNonTextKeys) {
    struct Case {
        Json params;
        reporting::ErrorReport expected;
    };
    const Case cases[] = {
        {nullptr, {"frontend", "js", "", "frontend", std::nullopt}},
        {Json::array({1, 2}), {"frontend", "js", "", "frontend", std::nullopt}},
        {{{"area", "settings"}, {"code", "TypeError"}, {"message", "x is undefined"}, {"stack", "at f()"}},
         {"frontend", "TypeError", "x is undefined", "settings", std::string("at f()")}},
        {{{"code", nullptr}, {"stack", nullptr}}, {"frontend", "js", "", "frontend", std::nullopt}},
        // A value that is not text counts as missing: the report is still filed.
        {{{"message", "x"}, {"code", 5}}, {"frontend", "js", "x", "frontend", std::nullopt}},
        {{{"message", true}, {"area", Json::array({"a"})}, {"stack", {{"s", 1}}}, {"code", "E"}},
         {"frontend", "E", "", "frontend", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const std::size_t before = reports().size();
        const auto answer = run_engine_command("report_frontend_error", c.params);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, (Json{{"ok", true}}));
        const auto filed = reports();
        ASSERT_EQ(filed.size(), before + 1);
        const auto& r = filed.back();
        EXPECT_EQ(r.source, c.expected.source);
        EXPECT_EQ(r.code, c.expected.code);
        EXPECT_EQ(r.message, c.expected.message);
        EXPECT_EQ(r.area, c.expected.area);
        EXPECT_EQ(r.stack, c.expected.stack);
    }
    // Switched off, nothing is filed, and the answer is the same.
    settings_cache::apply_setting_overrides({{"error_reporting_enabled", false}});
    const std::size_t before = reports().size();
    EXPECT_EQ(*run_engine_command("report_frontend_error", nullptr), (Json{{"ok", true}}));
    EXPECT_EQ(reports().size(), before);
}

TEST_F(UtilityCommandsTest, HallucinationFileIsOpenedFromTheHeldPathOrTheDefaultLocation) {
    const fs::path dir = make_temp_dir("halluc");
    const fs::path held = dir / "held.txt";
    const fs::path found = dir / "found.txt";
    std::ofstream(held) << "phrase\n";
    std::ofstream(found) << "phrase\n";
    auto nothing = [] { return std::optional<fs::path>(); };
    auto finds = [&] { return std::optional<fs::path>(found); };

    auto opened = uc::open_hallucination_file_at(held, finds);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, (Json{{"success", true}, {"path", held.string()}}));
    opened = uc::open_hallucination_file_at(std::nullopt, finds);
    EXPECT_EQ(opened->at("path"), found.string());
    EXPECT_EQ(sim->opener->opened(), (std::vector<std::string>{held.string(), found.string()}));

    EXPECT_EQ(display_of(uc::open_hallucination_file_at(std::nullopt, nothing)),
              "Engine error: Hallucination file not found");
    fs::remove(held);
    EXPECT_EQ(display_of(uc::open_hallucination_file_at(held, finds)),
              "Engine error: Hallucination file does not exist: " + held.string());
    sim->opener->fail_target(found.string(), platform::kOpenNoAssociation);
    EXPECT_EQ(display_of(uc::open_hallucination_file_at(found, nothing)),
              "Engine error: No program on this desktop opens " + found.string());
}

TEST_F(UtilityCommandsTest, HallucinationCommandOpensThePathTheFilterHolds) {
    // The process-wide filter finds the phrase file the build places beside
    // the executable (or none, in a tree without it).
    const auto loaded = engine::hallucination_filter::load_hallucination_file();
    const auto held = engine::hallucination_filter::hallucination_file_path();
    const auto answer = run_engine_command("open_hallucination_file", Json::object());
    if (!loaded) {
        EXPECT_EQ(error_of(answer), "Engine error: Hallucination file not found");
        return;
    }
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", held->string()}}));
    EXPECT_EQ(sim->opener->opened(), (std::vector<std::string>{fs::absolute(*held).string()}));
}

TEST_F(UtilityCommandsTest, MicrophonePrivacySettingsAreUnsupportedAndOpenNothing) {
    auto router = neutral_router_services();
    router.open_microphone_privacy_settings = engine::utility_commands::open_microphone_privacy_settings;
    EXPECT_EQ(error_of(run_engine_command("open_microphone_privacy_settings", Json::object(), router)),
              "Command error: Opening the microphone privacy settings is unsupported on this platform");
    EXPECT_TRUE(sim->opener->opened().empty());
}

TEST_F(UtilityCommandsTest, AutostartCommandsSwitchAndReportTheLoginEntry) {
    const std::string exe = "/usr/bin/true";  // exists, absolute, in no suspicious folder
    sim->processes->set_current_exe(exe);

    EXPECT_EQ(*run_engine_command("get_autostart_status", Json::object()),
              (Json{{"enabled", false}, {"exe_path", nullptr}}));
    EXPECT_EQ(*run_engine_command("enable_autostart", Json::object()), (Json{{"enabled", true}, {"exe_path", exe}}));
    ASSERT_TRUE(sim->autostart->entry().has_value());
    EXPECT_EQ(sim->autostart->entry()->exe, exe);
    EXPECT_EQ(*run_engine_command("get_autostart_status", Json::object()), (Json{{"enabled", true}, {"exe_path", exe}}));
    EXPECT_EQ(*run_engine_command("disable_autostart", Json::object()), (Json{{"enabled", false}, {"exe_path", exe}}));
    EXPECT_FALSE(sim->autostart->entry().has_value());

    // The platform's failure passes through as a Command error.
    sim->autostart->fail_calls("read-only autostart folder");
    EXPECT_EQ(error_of(run_engine_command("enable_autostart", Json::object())),
              "Command error: read-only autostart folder");
    sim->processes->set_current_exe(std::nullopt);
}

}  // namespace
}  // namespace brimvale::testing
