#pragma once
// The two roads out of the process. Both end in hard_terminate, which ends
// the process with exit code 0 without running exit handlers (threads still
// running are killed, not joined).
//
// - The orderly road, handle_run_event on the shell's Exit event: a 3 s
//   watchdog thread starts first, shutting_down() is set, then the idle
//   watcher, the process monitor, the push-to-talk poller (joined), the
//   display monitor, the system-audio mute and the voice-command audit log
//   are stopped in that order. A step that hangs is cut off by the watchdog,
//   which logs an error line and terminates.
// - The quick road, exit_now (the exit_app command, the tray's quit, the
//   hang watchdog's recovery): unmute, close the audit log, flush, terminate;
//   no service is stopped and shutting_down() stays clear.
// Log target `brimvale_lib`.

#include <chrono>
#include <functional>

namespace brimvale::startup {

inline constexpr std::chrono::milliseconds kShutdownWatchdog = std::chrono::seconds(3);

// Set once by handle_run_event.
bool shutting_down();

// The shell's run events that reach the back end; only Exit is acted on.
enum class RunEvent { Exit, ExitRequested, WindowEvent, Resumed };

// The shutdown's steps; the defaults reach the real subsystems (an absent
// StartupServices member is skipped). Tests replace members, `terminate` in
// particular (the real one never returns).
struct ShutdownDeps {
    std::function<void()> stop_idle_watcher;
    std::function<void()> stop_process_monitor;
    std::function<void()> cleanup_hotkeys;
    std::function<void()> cleanup_display_monitor;
    std::function<void()> unmute_system_audio;
    std::function<void()> close_audit_log;
    std::function<void()> flush_log;
    std::function<void()> terminate;
    std::chrono::milliseconds watchdog_delay = kShutdownWatchdog;
};
ShutdownDeps default_shutdown_deps();

// Acts on RunEvent::Exit only. With the default `terminate` it never returns.
void handle_run_event(RunEvent event, const ShutdownDeps& deps = default_shutdown_deps());

// The quick road. With the default `terminate` it never returns.
void exit_now(const ShutdownDeps& deps = default_shutdown_deps());

// Ends the process now with exit code 0, without exit handlers.
[[noreturn]] void hard_terminate();

// Tests only: clears shutting_down().
void reset_shutdown_for_testing();

}  // namespace brimvale::startup
