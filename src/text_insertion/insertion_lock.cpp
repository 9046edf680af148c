/*
 * A ticket lock: lock() draws the next number and sleeps until serving_ reaches it; unlock()
 * advances serving_ and wakes all waiters, because only the one holding that number may go on.
 */
#include "text_insertion/insertion_lock.hpp"

namespace brimvale::text_insertion {

void InsertionLock::lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    held_ = true;
}

void InsertionLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
        ++serving_;
    }
    turn_.notify_all();
}

bool InsertionLock::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

InsertionLock& insertion_lock() {
    static InsertionLock lock;
    return lock;
}

}  // namespace brimvale::text_insertion
