// The asynchronous shell command bodies as the program wires them: display
// change, autostart and the LLM commands with no LLM configured.

#include "commands/shell_services.hpp"
#include "desktop/invoke_command.hpp"
#include "engine/router/router.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "app/app_handle.hpp"
#include "support/model_fakes.hpp"
#include "support/history_fakes.hpp"
#include "support/recorder_fakes.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ShellBodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        settings_cache::reset_for_testing();
        engine::utility_commands::register_utility_commands(handlers_, neutral_model_backend(),
                                                            engine::history::history_db(), engine::audio::recorder(),
                                                            hotkeys_,
                                                            engine::voice_commands::machine_voice_command_time(), [] { return false; });
    }
    void TearDown() override { settings_cache::reset_for_testing(); }

    // testing::invoke, with the engine commands routed to `handlers_` unless
    // told otherwise.
    shell::InvokeResult invoke(const std::string& cmd, json args = json::object()) {
        return testing::invoke(cmd, std::move(args), router_);
    }
    shell::InvokeResult invoke(const std::string& cmd, json args, const engine::router::RouterServices& router) {
        return testing::invoke(cmd, std::move(args), router);
    }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    hotkeys::HotkeyState hotkeys_;
    engine::router::EngineHandlers handlers_;
    const engine::router::RouterServices router_ = neutral_router_services(handlers_);
};

TEST_F(ShellBodiesTest, DisplayChangeHandlerAnswersItsOutcomeAndAnnouncesIt) {
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());
    auto handled = std::make_shared<std::promise<json>>();
    auto announced = handled->get_future();
    const auto tap = shell->add_event_tap([handled](const std::string& event, const json& payload) {
        if (event == "bv:display_change_handled") handled->set_value(payload);
    });
    // No model is loaded: nothing to warm; the microphone warm-up is scheduled
    // (its attempts are spaced 0 ms apart here).
    settings_cache::apply_setting_overrides({{"display_change_mic_warmup_ms", 0}});
    const auto answer = invoke("trigger_display_change_handler");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (json{{"warmup_performed", false}, {"mic_warmup_scheduled", true}, {"skipped_by_setting", false}}));
    ASSERT_EQ(announced.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(announced.get(), (json{{"warmup_performed", false}}));

    settings_cache::apply_setting_overrides({{"auto_warmup_on_display_change", false}});
    shell->remove_event_tap(tap);
    EXPECT_EQ(invoke("trigger_display_change_handler")->at("skipped_by_setting"), true);
    app::install_shell(nullptr);
}

TEST_F(ShellBodiesTest, LlmCommandsWithNoLlmConfiguredAnswerFalseAndLeaveTheClipboard) {
    // No dictation yet: false, and no LLM is asked.
    EXPECT_EQ(invoke("improve_last_transcript").value(), false);
    // An empty clipboard: nothing to improve.
    EXPECT_EQ(invoke("improve_clipboard_text").value(), false);
    // With a transcript the LLM step runs and, with no LLM set up, copies nothing.
    auto router = neutral_router_services();
    router.get_last_transcript = [] { return std::optional<std::string>("hi"); };
    EXPECT_EQ(invoke("improve_last_transcript", json::object(), router).value(), false);
    EXPECT_EQ(sim->clipboard->text().value(), std::nullopt);
}

TEST_F(ShellBodiesTest, AutostartShellCommandsShareTheEngineOnes) {
    sim->processes->set_current_exe(std::filesystem::path("/usr/bin/true"));
    EXPECT_EQ(invoke("get_autostart").value(), (json{{"enabled", false}, {"exe_path", nullptr}}));
    EXPECT_EQ(invoke("set_autostart", {{"enabled", true}}).value(), (json{{"enabled", true}, {"exe_path", "/usr/bin/true"}}));
    EXPECT_EQ(invoke("get_autostart").value(), (json{{"enabled", true}, {"exe_path", "/usr/bin/true"}}));
    sim->processes->set_current_exe(std::nullopt);
}

}  // namespace
}  // namespace brimvale::testing
