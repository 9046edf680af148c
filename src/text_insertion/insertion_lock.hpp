#pragma once
// insertion_lock(): lets one text insertion run at a time. Waiters are served
// first come, first served, so texts requested in order are typed in order
// and never interleave. Guards no data. It also counts the stops of the
// typing that runs (stop_running_typing in insertion_types.hpp).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brimvale::text_insertion {

class InsertionLock {
public:
    // Blocks until every earlier caller has released it.
    void lock();
    void unlock();
    // True while someone holds it (diagnostics and tests).
    bool held() const;
    // Ends every typing insertion running now at its next check; later
    // insertions type as usual.
    void stop_running_typing() { typing_stops_.fetch_add(1); }
    // Grows with every stop_running_typing().
    std::uint64_t typing_stop_generation() const { return typing_stops_.load(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    bool held_ = false;
    std::atomic<std::uint64_t> typing_stops_{0};
};

InsertionLock& insertion_lock();

// Holds insertion_lock() for its lifetime, so every way out releases it.
class InsertionGuard {
public:
    InsertionGuard() { insertion_lock().lock(); }
    ~InsertionGuard() { insertion_lock().unlock(); }
    InsertionGuard(const InsertionGuard&) = delete;
    InsertionGuard& operator=(const InsertionGuard&) = delete;
};

}  // namespace brimvale::text_insertion
