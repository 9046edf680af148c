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

#include "required_call.hpp"

#include <chrono>

namespace brimvale::runtime {

inline constexpr std::chrono::milliseconds kShutdownWatchdog = std::chrono::seconds(3);

// Set once by handle_run_event.
bool shutting_down();

// The shell's run events that reach the back end; only Exit is acted on.
enum class RunEvent { Exit, ExitRequested, WindowEvent, Resumed };

// The shutdown's steps. The Program builds them once with
// `wire_shutdown_steps` (the subsystems' own calls) and hands the same value
// to the shell's quick exit, the hang watchdog's recovery and the orderly
// road. Tests build their own, `terminate` in particular (the real one never
// returns).
struct ShutdownDeps {
    RequiredCall<void()> stop_idle_watcher;
    RequiredCall<void()> stop_process_monitor;
    RequiredCall<void()> cleanup_hotkeys;
    RequiredCall<void()> cleanup_display_monitor;
    RequiredCall<void()> unmute_system_audio;
    RequiredCall<void()> close_audit_log;
    RequiredCall<void()> flush_log;
    RequiredCall<void()> terminate;
    std::chrono::milliseconds watchdog_delay = kShutdownWatchdog;
};

// Acts on RunEvent::Exit only. With the real `terminate` it never returns.
void handle_run_event(RunEvent event, const ShutdownDeps& deps);

// The quick road. With the real `terminate` it never returns.
void exit_now(const ShutdownDeps& deps);

// Ends the process now with exit code 0, without exit handlers.
[[noreturn]] void hard_terminate();

// Tests only: clears shutting_down().
void reset_shutdown_for_testing();

}  // namespace brimvale::runtime
