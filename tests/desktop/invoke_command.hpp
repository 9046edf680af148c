#pragma once
// Calls one shell command the way a page does, through the invoke handler,
// and waits up to 10 s for its answer ("no answer" after that).

#include "commands/invoke_handler.hpp"
#include "desktop/display_monitor.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "startup/subsystem_wiring.hpp"
#include "support/recorder_fakes.hpp"
#include "support/router_fakes.hpp"
#include "support/model_fakes.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace brimvale::testing {

// The shell services the program builds, shared by the calls that take them
// as a defaulted argument.
inline const commands::ShellServices& shared_wired_shell_services() {
    // Never destroyed: an `insert_text` task may still wait on it at exit.
    static auto& insertion_clock = *new text_insertion::MachineInsertionClock;
    static const engine::delivery::LastTranscript last_transcript;
    static desktop::RepeatHotkeySlot repeat_hotkey;
    // Never destroyed, as the services: a key capture's thread may still
    // clear its flag at exit.
    static auto& hotkey_state = *new hotkeys::HotkeyState;
    static auto& events = *new ShellEvents;
    static const desktop::RepeatLastServices repeat_last = startup::wire_repeat_last(
        {.last_transcript = last_transcript,
         .clock = insertion_clock,
         .platform = platform::current_platform(),
         .registered = repeat_hotkey,
         .hotkey_state = hotkey_state});
    // The quick exit's unmute reads it: never destroyed, as the services.
    static auto& mute = *new engine::audio::SystemMute;
    // The quick exit's audit-log close and idle-watcher stop: never destroyed, as the services.
    static auto& voice_audit = *new engine::voice_commands::audit_log::VoiceAuditLog;
    static auto& idle_watcher = *new engine::residency::IdleWatcher;
    // The quick exit's display-monitor clean-up and the full-screen question's
    // monitor: never destroyed, as the services.
    static auto& display_monitor = *new desktop::DisplayMonitor;
    static auto& fullscreen_monitor = *new desktop::FullscreenMonitor(hotkey_state);
    // Never destroyed: a clipboard improvement may still generate at exit.
    static auto& local_llm = *new engine::api_engines::llm::LocalLlm(*new engine::llm_step::LlmCancel);
    static const commands::ShellServices services = startup::wire_shell_services(
        {.shutdown = startup::wire_shutdown_steps({.platform = platform::current_platform(),
                                                   .mute = mute,
                                                   .voice_audit = voice_audit,
                                                   .idle_watcher = idle_watcher,
                                                   .hotkey_state = hotkey_state,
                                                   .display_monitor = display_monitor}),
         .repeat_last = repeat_last,
         .models = neutral_model_backend(),
         .history = engine::history::history_db(),
         .recorder = engine::audio::recorder(),
         .platform = platform::current_platform(),
         .insertion_clock = insertion_clock,
         .voice_time = engine::voice_commands::machine_voice_command_time(),
         .retry_clock = std::make_shared<engine::http::SystemRetryClock>(),
         .local_llm = local_llm,
         .hotkey_state = hotkey_state,
         .fullscreen_monitor = fullscreen_monitor,
         .events = events});
    return services;
}

inline shell::InvokeResult invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                                  const engine::router::RouterServices& router = shared_neutral_router_services(),
                                  const commands::ShellServices& shell_services = shared_wired_shell_services()) {
    auto promise = std::make_shared<std::promise<shell::InvokeResult>>();
    auto future = promise->get_future();
    shell::Invocation inv{cmd, std::move(args), "", [promise](shell::InvokeResult r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(commands::handle_invoke(router, shell_services, inv));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return tl::unexpected(std::string("no answer"));
    }
    return future.get();
}

}  // namespace brimvale::testing
