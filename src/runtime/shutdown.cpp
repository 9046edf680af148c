/*
 * Ends the process through injected steps. On Exit, handle_run_event starts a watchdog, raises the
 * flag that shutting_down reports, runs the cleanup in a fixed order and terminates; exit_now goes
 * straight to unmuting, closing the audit log, flushing and terminating.
 */
#include "runtime/shutdown.hpp"

#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brimvale::runtime {
namespace {

constexpr auto kLog = "brimvale_lib";

std::atomic<bool> g_shutting_down{false};

}  // namespace

bool shutting_down() { return g_shutting_down.load(); }

void handle_run_event(RunEvent event, const ShutdownDeps& deps) {
    if (event != RunEvent::Exit) return;

    // The watchdog only touches the logger and the process.
    std::thread([delay = deps.watchdog_delay, flush = deps.flush_log, terminate = deps.terminate] {
        // The detached thread owns copies of what it uses, as `deps` may be gone when it wakes. It
        // starts before the cleanup, so a step that hangs is still cut short.
        std::this_thread::sleep_for(delay);
        log::error(kLog, "Shutdown watchdog fired — cleanup wedged, hard-terminating process");
        flush();
        terminate();
    }).detach();

    g_shutting_down.store(true);
    deps.stop_idle_watcher();
    deps.stop_process_monitor();
    deps.cleanup_hotkeys();
    deps.cleanup_display_monitor();
    deps.unmute_system_audio();
    deps.close_audit_log();
    log::info(kLog, "Shutdown: cleanup complete, hard-terminating process");
    deps.flush_log();
    deps.terminate();
}

void exit_now(const ShutdownDeps& deps) {
    deps.unmute_system_audio();
    deps.close_audit_log();
    deps.flush_log();
    deps.terminate();
}

void hard_terminate() {
    // _exit skips stdio flushing, atexit handlers and static destructors, so buffered output has
    // to be flushed first.
    std::fflush(nullptr);
    ::_exit(0);
}

void reset_shutdown_for_testing() { g_shutting_down.store(false); }

}  // namespace brimvale::runtime
