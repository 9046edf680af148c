/*
 * Polls until an earlier process has gone, and holds a one-shot relaunch flag that is set in one
 * place and consumed in another.
 */
#include "runtime/relaunch.hpp"

#include "log/log.hpp"
#include "platform/processes.hpp"

#include <atomic>

namespace brimvale {
namespace {
std::atomic<bool> g_just_relaunched{false};
}

WaitPidOutcome wait_for_prior_instance(std::uint32_t pid, platform::Processes& processes,
                                       const std::function<void(std::chrono::milliseconds)>& sleep) {
    if (pid == 0 || !processes.is_alive(pid)) return WaitPidOutcome::NotRunning;
    // Counts the sleeps requested, not time on a clock: at most 200 rounds of 50 ms. Liveness is
    // checked after each sleep, the last one included.
    for (std::chrono::milliseconds waited{0}; waited < kWaitPidTimeout; waited += kWaitPidPollInterval) {
        sleep(kWaitPidPollInterval);
        if (!processes.is_alive(pid)) return WaitPidOutcome::Exited;
    }
    log::warn("brimvale_lib::relaunch",
              "[admin_run] timed out after {}ms waiting for prior instance (pid {}) to exit; elevated relaunch may be "
              "bounced by the single-instance lock.",
              kWaitPidTimeout.count(), pid);
    return WaitPidOutcome::TimedOut;
}

void set_just_relaunched() { g_just_relaunched.store(true); }

// The exchange reads and clears in one step, so two simultaneous callers cannot both get true.
bool take_just_relaunched() { return g_just_relaunched.exchange(false); }

}  // namespace brimvale
