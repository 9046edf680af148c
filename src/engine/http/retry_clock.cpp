/*
 * Waits out a retry delay on a private condition variable, which a stop request can end early.
 */
#include "engine/http/retry_clock.hpp"

#include <condition_variable>
#include <mutex>

namespace brimvale::engine::http {

bool SystemRetryClock::sleep_for(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock hold(m);
    // The predicate stays false, so a spurious wake-up resumes the wait; only the time-out or the
    // stop ends it.
    cv.wait_for(hold, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace brimvale::engine::http
