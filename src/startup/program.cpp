/*
 * Builds the object graph of the whole process in one constructor and hands out a single instance
 * of it. Plain state such as the recorder and the hotkey state comes first, then the pipeline
 * services that refer to it, then the shutdown steps, and last the service tables for start-up,
 * router and shell, which refer to all of these. The wiring functions receive references to
 * members, so the parts share one state and the object must stay at one address. The constructor
 * body then registers the engine commands, once the values they use exist.
 */
#include "startup/program.hpp"

#include "engine/http/retry_clock.hpp"
#include "engine/audio/audio_clock.hpp"
#include "startup/subsystem_wiring.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace brimvale::startup {
namespace {

// Takes the normal steps and, for the test option, replaces just the hotkey clean-up; the other
// steps stay as wired. It runs while Program is still being built, so it works from the parts
// passed in and not from a finished Program.
runtime::ShutdownDeps shutdown_steps(const ShutdownParts& parts, const ProgramOptions& options) {
    auto steps = wire_shutdown_steps(parts);
    if (options.hang_in_hotkey_cleanup) {
        steps.cleanup_hotkeys = [] {
            // This never returns. The long sleep inside the loop keeps the hanging thread from
            // using the processor while a test waits.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        };
    }
    return steps;
}

}  // namespace

// Initialisers run in the order the members are declared in the header, whatever order this list
// has. Members missing from the list, such as history_db, recorder and hotkey_state, are
// default-built in their declared place, before `services` takes references to them. Moving a
// declaration can therefore hand a wiring function a member that is not built yet.
// `platform.audio_output` is dereferenced for the cues, so it must be set before this call.
// `data_folder` is moved from early on, which is why the later wiring uses the member
// data_folder_status.
Program::Program(platform::Platform& platform_in, data_folder_status::DataFolderStatus data_folder,
                 const ProgramOptions& options)
    : platform(platform_in),
      data_folder_status(std::move(data_folder)),
      model_backend(make_model_backend()),
      voice_time(engine::voice_commands::machine_voice_command_time()),
      cues(*platform.audio_output),
      insertion_tracker(insertion_clock, events),
      local_llm(llm_cancel),
      services(wire_pipeline_services({.platform = platform,
                                       .cues = cues,
                                       .models = *model_backend,
                                       .history = history_db,
                                       .recorder = recorder,
                                       .mute = system_mute,
                                       .media = media_pause,
                                       .clock = std::make_shared<engine::audio::SystemAudioClock>(),
                                       .insertion_tracker = insertion_tracker,
                                       .last_transcript = last_transcript,
                                       .keep_warm = keep_warm,
                                       .resamplers = resamplers,
                                       .voice_time = voice_time,
                                       .voice_audit = voice_audit,
                                       .retry_clock = std::make_shared<engine::http::SystemRetryClock>(),
                                       .local_llm = local_llm,
                                       .profiles = profile_overlay,
                                       .bench = bench_state,
                                       .hotkey_state = hotkey_state,
                                       .events = events})),
      engine_handlers(),
      fullscreen_monitor(hotkey_state),
      shutdown(shutdown_steps({.platform = services.platform,
                               .mute = system_mute,
                               .voice_audit = voice_audit,
                               .idle_watcher = idle_watcher,
                               .hotkey_state = hotkey_state,
                               .display_monitor = display_monitor},
                              options)),
      repeat_last(wire_repeat_last({.last_transcript = last_transcript,
                                    .clock = insertion_clock,
                                    .platform = services.platform,
                                    .registered = repeat_hotkey,
                                    .hotkey_state = hotkey_state})),
      startup_services(wire_startup_services({.shutdown = shutdown,
                                              .services = services,
                                              .repeat_last = repeat_last,
                                              .handlers = engine_handlers,
                                              .idle_watcher = idle_watcher,
                                              .display_monitor = display_monitor,
                                              .fullscreen_monitor = fullscreen_monitor,
                                              .data_folder = data_folder_status})),
      router_services(wire_router_services({.handlers = engine_handlers,
                                            .models = *model_backend,
                                            .cues = cues,
                                            .calibration = services.calibration,
                                            .last_transcript = last_transcript,
                                            .llm_cancel = services.llm_cancel,
                                            .data_folder = data_folder_status})),
      shell_services(wire_shell_services({.shutdown = shutdown,
                                          .repeat_last = repeat_last,
                                          .models = *model_backend,
                                          .history = services.history_db,
                                          .recorder = services.recorder,
                                          .platform = services.platform,
                                          .insertion_clock = insertion_clock,
                                          .voice_time = voice_time,
                                          .retry_clock = services.retry_clock,
                                          .local_llm = services.local_llm,
                                          .hotkey_state = hotkey_state,
                                          .fullscreen_monitor = fullscreen_monitor,
                                          .events = events})) {
    // Every module's commands go into the table before the first command can
    // arrive; the values they hold are all built by now.
    wire_subsystems(engine_handlers, services, voice_time, bench_state);
}

// The function-local static makes the first call build the object, even when several threads
// arrive together. Arguments of later calls are ignored, so the first caller decides the platform,
// the folder status and the options. If the constructor throws, the static stays unset and the
// next call tries again.
Program& make_program(platform::Platform& platform, data_folder_status::DataFolderStatus data_folder,
                      const ProgramOptions& options) {
    // Never destroyed: see Program.
    static Program& program = *new Program(platform, std::move(data_folder), options);
    // The static is a reference, so at exit no destructor runs for the object behind it.
    return program;
}

}  // namespace brimvale::startup
