#pragma once
// insertion_lock(): lets one text insertion run at a time. Waiters are served
// first come, first served, so texts requested in order are typed in order
// and never interleave. Guards no data.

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

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    bool held_ = false;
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
