#pragma once
// The state of the performance test: whether a test task exists, the number
// of the latest test and the cancel flag (a watch cell: the last value plus a
// change signal every subscriber can wait on, also from poll(2) through a
// descriptor). The test meets its commands and the recording start only
// through a BenchState; the program's is the one the Program builds, which the
// commands, their task and the recording start's benchmark check are handed.
// Two BenchStates share nothing.

#include "unique_fd.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brimvale::runtime {

class BenchState;

// A subscriber of a BenchState's cancel flag. It starts having seen the value
// of the moment it subscribed; each later set_cancel() counts as a change
// until it is marked seen. REQUIRES: the BenchState outlives it.
class CancelSubscription {
public:
    CancelSubscription(CancelSubscription&& other) noexcept;
    CancelSubscription& operator=(CancelSubscription&&) = delete;
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;
    ~CancelSubscription();

    // Readable (POLLIN) while a change is unseen.
    int fd() const { return fd_.get(); }
    // True while a set_cancel() since the last mark is unseen.
    bool changed() const;
    // `bench_cancel_requested`: the current value; marks it seen.
    bool read_and_mark_seen();

private:
    friend class BenchState;
    CancelSubscription(BenchState& state, UniqueFd fd, std::uint64_t seen);
    BenchState* state_;
    UniqueFd fd_;
    std::uint64_t seen_ = 0;
};

// Safe from any thread. Starts not running, at generation 0, cancel false.
class BenchState {
public:
    BenchState() = default;
    BenchState(const BenchState&) = delete;
    BenchState& operator=(const BenchState&) = delete;

    // Whether a test task exists.
    bool running() const { return running_.load(); }
    // The compare-and-swap from false to true; false when a test already runs.
    bool try_mark_running();
    void clear_running() { running_.store(false); }

    // The number of the latest test: the current value, and the increment
    // that answers the new value.
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t next_generation() { return generation_.fetch_add(1) + 1; }

    // The cancel flag.
    CancelSubscription subscribe_cancel();
    void set_cancel(bool value);
    bool cancel_value() const;

private:
    friend class CancelSubscription;

    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> generation_{0};
    // The watch cell: value and version under one lock, with the descriptors
    // of the live subscribers, each signalled on every change.
    mutable std::mutex cancel_lock_;
    bool cancel_ = false;
    std::uint64_t cancel_version_ = 0;
    std::vector<int> subscribers_;
};

}  // namespace brimvale::runtime
