// IPC round trip through the headless shell against a direct call of the
// handler: the difference is the cost of the UI-thread hop every page call
// pays. Read the two lines together (same process, same machine).
#include "commands/invoke_handler.hpp"
#include "commands/shell_services.hpp"
#include "desktop/display_monitor.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "engine/router/router.hpp"
#include "shell/shell.hpp"
#include "startup/subsystem_wiring.hpp"
#include "../tests/support/history_fakes.hpp"
#include "../tests/support/recorder_fakes.hpp"

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

namespace {

using brimvale::shell::Invocation;
using brimvale::shell::InvokeResult;

// A model backend with nothing installed, for the services below.
brimvale::engine::residency::ModelBackend& no_models() {
    // Built on the first call and then reused: both service sets below ask this function, so they
    // are wired to the same backend.
    static brimvale::engine::residency::ModelBackend backend;
    return backend;
}

// The program's router services; is_portable calls none of them.
const brimvale::engine::router::RouterServices& router_services() {
    // The preview's player, never destroyed as the program's.
    static auto& cues =
        *new brimvale::engine::audio::FeedbackPlayer(*brimvale::platform::current_platform().audio_output);
    // Static because the services wired below outlive this call. shell_services() declares its own
    // object of the same name, so the two sets do not share this one, nor the LlmCancel.
    static const brimvale::engine::delivery::LastTranscript last_transcript;
    // is_portable is a shell command: no engine handler is needed.
    static const brimvale::engine::router::EngineHandlers handlers;
    static brimvale::engine::llm_step::LlmCancel llm_cancel;
    static const brimvale::data_folder_status::DataFolderStatus data_folder;
    // Wired once, on the first call, after the statics it names. Later calls return the same
    // object, so only the first iteration that gets here pays for the wiring. Statics are
    // destroyed in reverse order, so this one goes before the ones it was wired from.
    static const brimvale::engine::router::RouterServices services =
        brimvale::startup::wire_router_services({.handlers = handlers,
                                                 .models = no_models(),
                                                 .cues = cues,
                                                 .calibration = std::make_shared<brimvale::engine::audio::CalibrationCache>(),
                                                 .last_transcript = last_transcript,
                                                 .llm_cancel = llm_cancel,
                                                 .data_folder = data_folder});
    return services;
}

// The program's shell services; is_portable calls none of them either.
const brimvale::commands::ShellServices& shell_services() {
    // Held by reference to a heap object that is not deleted, so no destructor runs at exit and it
    // stays valid while other statics are torn down. The other `new` lines here work the same way.
    static auto& insertion_clock = *new brimvale::text_insertion::MachineInsertionClock;
    static const brimvale::engine::delivery::LastTranscript last_transcript;
    static brimvale::desktop::RepeatHotkeySlot repeat_hotkey;
    // One hotkey state for the repeat hotkey, the shutdown steps, the fullscreen monitor and the
    // shell services; it must be declared ahead of all of them.
    static auto& hotkey_state = *new brimvale::hotkeys::HotkeyState;
    static const brimvale::desktop::RepeatLastServices repeat_last = brimvale::startup::wire_repeat_last(
        {.last_transcript = last_transcript,
         .clock = insertion_clock,
         .platform = brimvale::platform::current_platform(),
         .registered = repeat_hotkey,
         .hotkey_state = hotkey_state});
    static auto& mute = *new brimvale::engine::audio::SystemMute;
    static auto& voice_audit = *new brimvale::engine::voice_commands::audit_log::VoiceAuditLog;
    static auto& idle_watcher = *new brimvale::engine::residency::IdleWatcher;
    static auto& display_monitor = *new brimvale::desktop::DisplayMonitor;
    static auto& fullscreen_monitor = *new brimvale::desktop::FullscreenMonitor(hotkey_state);
    static auto& events = *new brimvale::ShellEvents;
    static brimvale::engine::llm_step::LlmCancel llm_cancel;
    // Constructed from llm_cancel, so it has to follow it.
    static brimvale::engine::api_engines::llm::LocalLlm local_llm(llm_cancel);
    static const brimvale::commands::ShellServices services = brimvale::startup::wire_shell_services(
        {.shutdown = brimvale::startup::wire_shutdown_steps({.platform = brimvale::platform::current_platform(),
                                                             .mute = mute,
                                                             .voice_audit = voice_audit,
                                                             .idle_watcher = idle_watcher,
                                                             .hotkey_state = hotkey_state,
                                                             .display_monitor = display_monitor}),
         .repeat_last = repeat_last,
         .models = no_models(),
         .history = brimvale::engine::history::history_db(),
         .recorder = brimvale::engine::audio::recorder(),
         .platform = brimvale::platform::current_platform(),
         .insertion_clock = insertion_clock,
         .voice_time = brimvale::engine::voice_commands::machine_voice_command_time(),
         .retry_clock = std::make_shared<brimvale::engine::http::SystemRetryClock>(),
         .local_llm = local_llm,
         .hotkey_state = hotkey_state,
         .fullscreen_monitor = fullscreen_monitor,
         .events = events});
    return services;
}

// The baseline: handler and reply callback are called from the benchmark's own thread, with no
// shell between. The Invocation is built inside the loop, as in the shell variant, so its cost is
// in both figures.
void BM_HandlerDirect(benchmark::State& state) {
    for (auto _ : state) {
        InvokeResult answer;
        // The callback writes to `answer` by reference, so `answer` is declared first and outlives
        // `inv`.
        Invocation inv{"is_portable", {}, "main", [&](InvokeResult r) { answer = std::move(r); }};
        benchmark::DoNotOptimize(brimvale::commands::handle_invoke(router_services(), shell_services(), inv));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_HandlerDirect);

// The same command sent from the benchmark thread to a shell whose loop runs on a second thread; a
// promise carries the reply back.
void BM_HandlerThroughSimShell(benchmark::State& state) {
    auto shell = brimvale::shell::make_sim_shell();
    // Set before the loop starts, so the first request already finds its handler.
    shell->set_invoke_handler([](Invocation& inv) { return brimvale::commands::handle_invoke(router_services(), shell_services(), inv); });
    std::thread loop([&] { shell->run(); });
    for (auto _ : state) {
        // A promise can be set only once, so each iteration needs a new one.
        std::promise<InvokeResult> answer;
        shell->dispatch_invoke(
            Invocation{"is_portable", {}, "main", [&](InvokeResult r) { answer.set_value(std::move(r)); }});
        // Blocks until the reply arrives, so one request is in flight at a time and the figure is
        // latency, not throughput. The wait also keeps the promise alive for the callback that
        // refers to it.
        benchmark::DoNotOptimize(answer.get_future().get());
    }
    // Must come before the join, which waits for run() to return.
    shell->exit(0);
    loop.join();
}
// Wall time, because the calling thread sleeps while the loop thread works: a 20 us round trip
// that kept the caller busy for 5 us would otherwise count as 5.
BENCHMARK(BM_HandlerThroughSimShell)->UseRealTime();

}  // namespace
