#pragma once
// Waiting for the instance that started an elevated relaunch of this one,
// and the relaunch flag that the status command reads once.

#include <chrono>
#include <cstdint>
#include <functional>

namespace brimvale::platform {
class Processes;
}

namespace brimvale {

// How long start-up waits for the previous instance to end.
inline constexpr std::chrono::milliseconds kWaitPidTimeout{10000};
// How often its liveness is checked meanwhile.
inline constexpr std::chrono::milliseconds kWaitPidPollInterval{50};

enum class WaitPidOutcome { NotRunning, Exited, TimedOut };

// Waits until `pid` has ended or kWaitPidTimeout has passed. `sleep` is
// injected so that tests need not wait. Logs the time-out as a warning.
WaitPidOutcome wait_for_prior_instance(std::uint32_t pid, platform::Processes& processes,
                                       const std::function<void(std::chrono::milliseconds)>& sleep);

void set_just_relaunched();
// Reads and clears the relaunch flag.
bool take_just_relaunched();

}  // namespace brimvale
