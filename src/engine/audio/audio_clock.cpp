/*
 * Implements waiting and delayed actions for the machine's clock and for one moved by hand. The
 * real clock leaves both to the condition variable and the runtime; the manual one polls while
 * waiting and runs actions inside advance(). A waiter takes lock_ while holding its own mutex, so
 * nothing may take a waiter's mutex under lock_.
 */
#include "engine/audio/audio_clock.hpp"

#include "runtime/async_runtime.hpp"

#include <thread>

namespace brimvale::engine::audio {
namespace {

// How often a manual-clock waiter looks at the clock again (real time).
constexpr auto kManualPoll = std::chrono::milliseconds(1);

}  // namespace

void AudioClock::sleep_for(duration d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // Nobody notifies this local cv and the predicate stays false, so only the deadline ends the
    // wait.
    wait_until(lock, cv, now() + d, [] { return false; });
}

bool SystemAudioClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                                  const std::function<bool()>& ready) {
    return cv.wait_until(lock, deadline, ready);
}

void SystemAudioClock::call_at(time_point deadline, std::function<void()> action) {
    runtime::call_at(deadline, std::move(action));
}

AudioClock::time_point ManualAudioClock::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

bool ManualAudioClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  time_point deadline, const std::function<bool()>& ready) {
    {
        std::lock_guard guard(lock_);
        ++waiters_;
    }
    bool result = true;
    while (!ready()) {
        if (now() >= deadline) {
            result = false;
            break;
        }
        // Lets go of the caller's mutex so another thread can change the inputs; the short limit
        // is needed because advance() does not notify cv.
        cv.wait_for(lock, kManualPoll);
    }
    std::lock_guard guard(lock_);
    --waiters_;
    return result;
}

int ManualAudioClock::waiters() const {
    std::lock_guard guard(lock_);
    return waiters_;
}

void ManualAudioClock::advance(duration d) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(lock_);
        now_ += d;
        for (auto it = pending_.begin(); it != pending_.end();) {
            // Due actions keep the order they were added in: with one for 8 s and then one for 3
            // s, advancing 10 s runs the 8 s one first.
            if (it->first <= now_) {
                due.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs without lock_, so an action may call now() or call_at(); one it adds waits for the next
    // advance().
    for (auto& action : due) action();
}

void ManualAudioClock::call_at(time_point deadline, std::function<void()> action) {
    std::lock_guard guard(lock_);
    pending_.emplace_back(deadline, std::move(action));
}

std::size_t ManualAudioClock::pending_actions() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

}  // namespace brimvale::engine::audio
