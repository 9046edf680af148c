/*
 * Carries out both ways of ending the process through a replaceable set of calls.
 * default_shutdown_deps binds those calls to the subsystems and puts a substitute where a service
 * is absent, so handle_run_event and exit_now call them without testing for empty ones. The one
 * piece of shared state is the shutting-down flag, set before the first cleanup step so that code
 * running during the cleanup can see it.
 */
#include "startup/shutdown.hpp"

#include "desktop/process_monitor.hpp"
#include "engine/idle_watcher.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "hotkeys/ptt_state.hpp"
#include "log.hpp"
#include "startup/startup_services.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brimvale::startup {
namespace {

constexpr auto kLog = "brimvale_lib";

std::atomic<bool> g_shutting_down{false};

// Runs a service call if its subsystem is part of this build.
std::function<void()> or_nothing(std::function<void()> f) {
    // Calling an empty std::function throws std::bad_function_call, so an absent step becomes a
    // no-op.
    return f ? f : [] {};
}

void default_cleanup_hotkeys() {
    // The stop flag goes first: a join before it would wait for a thread that has not been told to
    // stop.
    hotkeys::set_hotkey_listener_stop(true);
    if (auto thread = hotkeys::take_hotkey_listener_thread(); thread && thread->joinable()) thread->join();
}

}  // namespace

bool shutting_down() { return g_shutting_down.load(); }

ShutdownDeps default_shutdown_deps() {
    const auto services = startup_services();
    ShutdownDeps d;
    d.stop_idle_watcher = [] { engine::stop_idle_watcher(); };
    d.stop_process_monitor = [] { desktop::stop_process_monitor(); };
    d.cleanup_hotkeys = services.cleanup_hotkeys ? services.cleanup_hotkeys : default_cleanup_hotkeys;
    d.cleanup_display_monitor = or_nothing(services.cleanup_display_monitor);
    d.unmute_system_audio = or_nothing(services.unmute_system_audio);
    d.close_audit_log = or_nothing(services.close_audit_log);
    d.flush_log = [] { std::fflush(nullptr); };
    d.terminate = [] { hard_terminate(); };
    return d;
}

// The watchdog gets copies of its delay and calls, because its detached thread can outlive `deps`.
// It is not cancelled when the cleanup ends: with a `terminate` that returns, it still fires once
// the delay has passed.
void handle_run_event(RunEvent event, const ShutdownDeps& deps) {
    if (event != RunEvent::Exit) return;

    // The watchdog only touches the logger and the process.
    std::thread([delay = deps.watchdog_delay, flush = deps.flush_log, terminate = deps.terminate] {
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
    // _exit does not flush the stdio buffers, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
}

void reset_shutdown_for_testing() { g_shutting_down.store(false); }

}  // namespace brimvale::startup
