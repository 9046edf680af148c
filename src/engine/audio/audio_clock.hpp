#pragma once
// The clock of the recording subsystem. Every time-out of a recording (the
// 2 s and 10 s stream watchdogs, the 1800 s length cap, the 500 ms consumer
// join, the extra buffer, the 180 s transcription watchdog) reads and waits on
// the one the pipeline's services hold (Services::clock), so that a test can
// hand a manual clock instead and move time on instead of sleeping through it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brimvale::engine::audio {

class AudioClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~AudioClock() = default;
    virtual time_point now() const = 0;
    // Waits until `ready()` is true or now() has reached `deadline`; answers
    // `ready()`. `ready` is evaluated with `lock` held; whoever makes it true
    // must notify `cv` after changing its inputs under the same mutex.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                            const std::function<bool()>& ready) = 0;
    // Waits `d` of this clock's time.
    void sleep_for(duration d);
    // Runs `action` once this clock reaches `deadline`, on a thread of its
    // own choosing; nothing waits meanwhile. Pending actions are dropped with
    // the clock (a manual clock) or at runtime shutdown (the system clock).
    virtual void call_at(time_point deadline, std::function<void()> action) = 0;
};

// The monotonic clock of the machine.
class SystemAudioClock : public AudioClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& ready) override;
    // An asio timer on the runtime's task workers.
    void call_at(time_point deadline, std::function<void()> action) override;
};

// A clock that stands still until advance() moves it. Waiters re-check their
// condition every millisecond of real time, so a wake-up is never lost.
class ManualAudioClock : public AudioClock {
public:
    time_point now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& ready) override;
    // Moves time on and runs, on the calling thread, the actions that fell due.
    void advance(duration d);
    void call_at(time_point deadline, std::function<void()> action) override;
    // Threads inside wait_until (or sleep_for) right now.
    int waiters() const;
    // Actions of call_at still waiting for their time.
    std::size_t pending_actions() const;

private:
    mutable std::mutex lock_;
    int waiters_ = 0;
    std::vector<std::pair<time_point, std::function<void()>>> pending_;
    time_point now_{std::chrono::hours(1)};
};

}  // namespace brimvale::engine::audio
